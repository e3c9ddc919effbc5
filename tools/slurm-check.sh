#!/usr/bin/env bash
# The parallel fits on a Slurm cluster: an opt-in stage (.ci/run runs it when
# KESTROVA_SLURM=1; the test command never does). It installs slurm-wlm and
# munge with apt-get, starts munged, slurmctld and three slurmd nodes on this
# host, each with its files under one temporary directory, fits through
# future.batchtools, checks the fits against the same fits under a
# sequential plan (to the bit) and reports the time per round. Every daemon
# it started is stopped by pid on exit.
#
# Needs root (apt-get, and the daemons run as root here) and the installed
# Kestrova (R_LIBS pointing at it, as for the test command).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "$(id -u)" != 0 ]; then
    echo "slurm-check: needs root, to install slurm-wlm and munge and run their daemons" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! command -v slurmctld >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1; then
    # The packages' scripts would start munge and slurm services of their
    # own, which this stage would not know to stop: policy-rc.d forbids it
    # for the time of the install.
    policy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        policy=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\nexit 101\n' > "$policy"
        chmod +x "$policy"
    fi
    apt-get update -qq >/dev/null 2>&1 || true
    apt-get install -y -qq slurm-wlm munge >/dev/null || { [ -n "$policy" ] && rm -f "$policy"; exit 1; }
    [ -n "$policy" ] && rm -f "$policy"
fi
bash tools/install-deps.sh batchtools future.batchtools

work=$(mktemp -d /tmp/kestrova-slurm-XXXXXX)
pids=()
stop_all() {
    # Newest first: the nodes, then the controller, then munge.
    for (( i=${#pids[@]}-1; i>=0; i-- )); do
        kill "${pids[$i]}" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop_all EXIT

# munge, on a socket and key of its own, so that a munged of the machine is
# left alone.
mkdir -p "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
socket="$work/munge/munge.socket"
munged --force --foreground --key-file="$work/munge/munge.key" --socket="$socket" \
    --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/seed" \
    --log-file="$work/munge/munged.log" &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

# Free ports for the controller and the three nodes.
read -r ctl p1 p2 p3 < <(python3 - <<'EOF'
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])
EOF
)
host=$(hostname -s)
cat > "$work/slurm.conf" <<EOF
ClusterName=kestrova
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctl
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool-%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd-%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
NodeName=n1 NodeHostname=$host NodeAddr=127.0.0.1 Port=$p1 CPUs=2 RealMemory=2048 State=UNKNOWN
NodeName=n2 NodeHostname=$host NodeAddr=127.0.0.1 Port=$p2 CPUs=2 RealMemory=2048 State=UNKNOWN
NodeName=n3 NodeHostname=$host NodeAddr=127.0.0.1 Port=$p3 CPUs=2 RealMemory=2048 State=UNKNOWN
PartitionName=kestrova Nodes=n[1-3] Default=YES MaxTime=INFINITE State=UP
EOF
mkdir -p "$work/state" "$work"/spool-n{1,2,3}
export SLURM_CONF="$work/slurm.conf"
slurmctld -D -i -f "$SLURM_CONF" &
pids+=($!)
for n in n1 n2 n3; do
    slurmd -D -N "$n" -f "$SLURM_CONF" &
    pids+=($!)
done
for _ in $(seq 100); do
    idle=$(sinfo -h -o '%t %D' 2>/dev/null | awk '$1 == "idle" {s += $2} END {print s + 0}')
    [ "$idle" -ge 3 ] && break
    sleep 0.2
done
sinfo || { echo "slurm-check: the cluster did not come up" >&2; tail -n 20 "$work"/*.log >&2; exit 1; }

# The four things future.batchtools needs here: no accounting, so
# batchtools_custom with makeClusterFunctionsSlurm (which polls squeue, not
# sacct); USER set; workers = the jobs of a round; R_LIBS for the jobs.
export USER="${USER:-root}"
export R_LIBS="${R_LIBS:-}"
export KESTROVA_SLURM_WORK="$work"
# batchtools keeps its registries under .future of the working directory.
cd "$work"
Rscript - <<'EOF'
suppressPackageStartupMessages({
    library(Kestrova)
    library(future)
})
work <- Sys.getenv("KESTROVA_SLURM_WORK")
set.seed(1)
n <- 30000
D <- data.frame(a = rnorm(n), b = rnorm(n), g = sample(1:3, n, TRUE))
D$y <- 1 + D$a - D$b + 0.2 * D$g + rnorm(n)
D$z <- rbinom(n, 1, plogis(0.3 + D$a - 0.5 * D$b))
bigmemory::as.big.matrix(as.matrix(D), backingfile = "x.bin", descriptorfile = "x.desc", backingpath = work)
desc <- file.path(work, "x.desc")
fits <- function() list(
    lm = coef(bigLm(y ~ a + b + factor(g), data = desc, parallel = TRUE, chunks = 3, threads = 1)),
    glm = bigGlm(z ~ a + b, data = desc, family = binomial(), parallel = TRUE, chunks = 3, threads = 1))
plan(sequential)
ref <- fits()
template <- batchtools::findTemplateFile("slurm-simple")
cf <- batchtools::makeClusterFunctionsSlurm(template = template)
plan(future.batchtools::batchtools_custom, cluster.functions = cf, workers = 3,
     resources = list(walltime = 600, memory = 512, ncpus = 1))
rounds <- 0
trace("engineRound", quote(rounds <<- rounds + 1), where = asNamespace("Kestrova"), print = FALSE)
t <- system.time(got <- fits())[["elapsed"]]
untrace("engineRound", where = asNamespace("Kestrova"))
plan(sequential)
stopifnot(identical(got$lm, ref$lm), identical(coef(got$glm), coef(ref$glm)),
          identical(deviance(got$glm), deviance(ref$glm)))
ols <- lm(y ~ a + b + factor(g), data = D)
stopifnot(isTRUE(all.equal(unname(got$lm), unname(coef(ols)), tolerance = 1e-10)))
cat(sprintf("slurm-check: bigLm and bigGlm identical to the sequential plan; bigGlm took %d IRLS iterations, %d rounds in all (the linear fit's one included), %.1f s per round\n",
            got$glm$iter, rounds, t / rounds))
EOF
cd "$root"
echo "slurm-check: passed"
