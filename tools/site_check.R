# Checks a built pkgdown site (tools/site.sh runs it):
#   - every reference page and article is there and Chromium renders it:
#     the DOM it builds, after the page's scripts ran, has the page's body;
#   - the "On this page" box of every page with sections has an entry;
#   - no example or chunk printed an error;
#   - every image a page shows is a PNG or SVG file of the site, not empty,
#     and each article with plots shows them;
#   - every link to a page or file of the site finds it (and its anchor).
# Exits with status 1, listing what failed.
#   Rscript tools/site_check.R docs

args <- commandArgs(TRUE)
site <- normalizePath(if (length(args)) args[[1]] else "docs", mustWork = TRUE)
chromium <- Sys.getenv("KESTROVA_CHROMIUM", "chromium")
screens <- Sys.getenv("KESTROVA_SCREENS")
suppressPackageStartupMessages(library(xml2))

problems <- character()
problem <- function(page, what) problems <<- c(problems, sprintf("%s: %s", page, what))

pages <- list.files(site, pattern = "\\.html$", recursive = TRUE)
reference <- grep("^reference/.*\\.html$", pages, value = TRUE)
articles <- grep("^articles/.*\\.html$", pages, value = TRUE)
articles <- articles[articles != "articles/index.html"]

# The pages the site must have: one per help page and one per vignette.
rd <- sub("\\.Rd$", "", list.files("man", pattern = "\\.Rd$"))
for (r in rd) if (!paste0("reference/", r, ".html") %in% reference) problem(r, "no reference page")
for (v in sub("\\.Rmd$", "", list.files("vignettes", pattern = "\\.Rmd$")))
    if (!paste0("articles/", v, ".html") %in% articles) problem(v, "no article")

# Chromium's DOM of a page, after its scripts ran: what a reader sees.
rendered <- function(page) {
    out <- suppressWarnings(system2(chromium,
        c("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--virtual-time-budget=3000", "--dump-dom", shQuote(paste0("file://", file.path(site, page)))),
        stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(out, "status")) && attr(out, "status") != 0) return(NULL)
    paste(out, collapse = "\n")
}

anchors_of <- list()
anchors <- function(page) {
    if (is.null(anchors_of[[page]])) {
        doc <- read_html(file.path(site, page))
        anchors_of[[page]] <<- c(xml_attr(xml_find_all(doc, "//*[@id]"), "id"),
                                 xml_attr(xml_find_all(doc, "//a[@name]"), "name"))
    }
    anchors_of[[page]]
}

is_image <- function(path) {
    bytes <- readBin(path, "raw", 8L)
    identical(bytes[1:4], as.raw(c(0x89, 0x50, 0x4e, 0x47))) ||
        grepl("<svg", rawToChar(readBin(path, "raw", 2000L)), fixed = TRUE)
}

for (page in c("index.html", reference, articles, "news/index.html")) {
    if (!file.exists(file.path(site, page))) { problem(page, "missing"); next }
    dom <- rendered(page)
    if (is.null(dom) || !grepl("<main", dom, fixed = TRUE)) { problem(page, "Chromium did not render it"); next }
    doc <- read_html(dom)
    main <- xml_find_first(doc, "//main")
    # pkgdown marks an error an example or a chunk printed.
    errors <- xml_find_all(main, ".//*[contains(@class, 'r-err') or contains(@class, 'error')]")
    text <- xml_text(errors)
    text <- text[grepl("Error", text)]
    if (length(text)) problem(page, paste("prints an error:", substr(text[1], 1, 200)))
    if (grepl("^articles/", page) && grepl("##\\s*Error|#>\\s*Error", xml_text(main)))
        problem(page, "a chunk printed an error")
    # The "On this page" box of a page with sections lists them, as the
    # reader's browser shows it (it is filled by script).
    if (length(xml_find_all(doc, "//nav[@id='toc']")) &&
        length(xml_find_all(main, ".//h2[@id]")) &&
        !length(xml_find_all(doc, "//nav[@id='toc']//a[starts-with(@href, '#')]")))
        problem(page, "its 'On this page' box is empty")
    # Images: files of the site, and not empty.
    # (pkgdown's page header holds an empty logo image when a package has no
    # logo; it is not one of the page's images.)
    srcs <- xml_attr(xml_find_all(main, ".//img[not(contains(@class, 'logo'))]"), "src")
    for (src in srcs[!grepl("^(https?:|data:)", srcs)]) {
        target <- normalizePath(file.path(site, dirname(page), sub("[?#].*$", "", src)), mustWork = FALSE)
        if (!file.exists(target) || dir.exists(target) || file.size(target) == 0 || !is_image(target))
            problem(page, paste("image not found or not an image:", src))
    }
    # Links within the site, and their anchors.
    hrefs <- unique(xml_attr(xml_find_all(doc, "//a[@href]"), "href"))
    for (href in hrefs[!grepl("^(https?:|mailto:|javascript:|#$)", hrefs)]) {
        path <- sub("#.*$", "", href)
        anchor <- if (grepl("#", href)) sub("^[^#]*#", "", href) else ""
        target <- if (nzchar(path)) normalizePath(file.path(site, dirname(page), path), mustWork = FALSE)
                  else file.path(site, page)
        if (dir.exists(target)) target <- file.path(target, "index.html")
        if (!file.exists(target)) { problem(page, paste("broken link:", href)); next }
        if (nzchar(anchor) && grepl("\\.html$", target)) {
            rel <- substring(normalizePath(target), nchar(site) + 2L)
            if (!utils::URLdecode(anchor) %in% anchors(rel)) problem(page, paste("link to a missing anchor:", href))
        }
    }
}

# The articles with plots show them.
for (a in articles) {
    rmd <- file.path("vignettes", sub("\\.html$", ".Rmd", basename(a)))
    plots <- file.exists(rmd) && any(grepl("plot\\(|barplot\\(", readLines(rmd, warn = FALSE)))
    if (plots && file.exists(file.path(site, a)) &&
        !length(xml_find_all(read_html(file.path(site, a)), "//main//img")))
        problem(a, "its plots are missing")
}

if (nzchar(screens)) {
    dir.create(screens, showWarnings = FALSE, recursive = TRUE)
    shoot <- function(page, file) suppressWarnings(system2(chromium,
        c("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
          "--virtual-time-budget=3000", "--window-size=1280,1400",
          paste0("--screenshot=", file.path(screens, file)), shQuote(paste0("file://", file.path(site, page)))),
        stdout = FALSE, stderr = FALSE))
    shoot("index.html", "home.png")
    shoot("articles/larger-than-memory.html", "article.png")
}

cat(sprintf("site check: %d pages (%d reference, %d articles) rendered in Chromium and checked\n",
            length(c("index.html", reference, articles)) + 1L, length(reference), length(articles)))
if (length(problems)) {
    cat(problems, sep = "\n")
    cat(sprintf("%d problems\n", length(problems)))
    quit(status = 1)
}
cat("no problems\n")
