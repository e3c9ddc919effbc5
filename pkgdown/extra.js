/* The "On this page" box of every page, built from its headings.
 *
 * pkgdown's template fills the box (nav#toc) with a script it loads from a
 * CDN, and its own script first calls another CDN script (headroom) and
 * stops when that one is missing. Read offline, or where those hosts are
 * blocked, every box stays empty. This script runs after both had their
 * chance (on "load") and fills the box only if it is still empty, so a
 * reader who has the CDN sees the same list as before, and one who has not
 * still gets it: an entry per h2 of the page's main part, its h3s nested
 * below it, in the markup the template's styles expect.
 */
window.addEventListener("load", function () {
  var nav = document.getElementById("toc");
  if (!nav || nav.querySelector("a")) return;
  var main = document.querySelector("main");
  if (!main) return;

  var list = function () {
    var ul = document.createElement("ul");
    ul.className = "nav nav-pills flex-column";
    return ul;
  };
  var entry = function (heading) {
    var li = document.createElement("li");
    var a = document.createElement("a");
    a.className = "nav-link";
    a.href = "#" + heading.id;
    a.textContent = (heading.getAttribute("data-toc-text") || heading.textContent).trim();
    li.appendChild(a);
    return li;
  };

  var top = list();
  var last = null;
  main.querySelectorAll("h2[id], h3[id]").forEach(function (heading) {
    if (heading.closest("[data-toc-skip]")) return;
    if (heading.tagName === "H2" || last === null) {
      last = entry(heading);
      top.appendChild(last);
    } else {
      var sub = last.querySelector("ul");
      if (!sub) {
        sub = list();
        last.appendChild(sub);
      }
      sub.appendChild(entry(heading));
    }
  });
  if (!top.children.length) return;
  nav.appendChild(top);
  // The entry of the section in view is marked as the template's script
  // would mark it, where Bootstrap's own script is there.
  if (window.bootstrap && window.bootstrap.ScrollSpy) {
    var navbar = document.querySelector("nav.navbar");
    new window.bootstrap.ScrollSpy(document.body, {
      target: "#toc",
      offset: (navbar ? navbar.offsetHeight : 0) + 1
    });
  }
});
