# Runs a routing core on its own in the client namespace, sourced by a run that defines c (a
# command in that namespace) and pids (what its clean-up ends).
#
# start_core PROGRAM FOLDER: starts PROGRAM with FOLDER/frame as its start frame, its output in
# FOLDER/out, and waits (bounded) for "ready". The core runs until its input closes: descriptor 3
# holds it open ("exec 3>&-" ends it); core is its process id.
start_core() {
  mkfifo "$2/in"
  c "$1" <"$2/in" >"$2/out" 2>&1 &
  core=$!
  pids+=("$core")
  exec 3>"$2/in"
  cat "$2/frame" >&3
  for _ in $(seq 150); do grep -qx ready "$2/out" && break; sleep 0.2; done
}
