# Sourced by the scripts that build: the --jobs option and its check.
#
# jobs starts as CMAKE_BUILD_PARALLEL_LEVEL when set, else one job per core. jobs_option takes
# the script's remaining arguments; when the first is a jobs option (-j N, -jN, --jobs N,
# --jobs=N) it sets jobs and says in jobs_taken how many arguments it used, else jobs_taken is 0.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
jobs_from="CMAKE_BUILD_PARALLEL_LEVEL"
jobs_taken=0

jobs_option() {
  jobs_taken=0
  case "$1" in
    -j | --jobs)
      if [ $# -lt 2 ]; then
        echo "$1 needs a number of jobs" >&2
        exit 1
      fi
      jobs=$2
      jobs_from=$1
      jobs_taken=2
      ;;
    --jobs=*)
      jobs=${1#--jobs=}
      jobs_from=--jobs
      jobs_taken=1
      ;;
    -j?*)
      jobs=${1#-j}
      jobs_from=-j
      jobs_taken=1
      ;;
  esac
}

# jobs_option, for the last case of a script's options: an argument that is no jobs option
# either is refused with the script's usage (the script's own usage function) and exit 1.
jobs_option_or_refuse() {
  local script=$1
  shift
  jobs_option "$@"
  if [ "$jobs_taken" -eq 0 ]; then
    echo "$script: unknown argument '$1'" >&2
    usage >&2
    exit 1
  fi
}

# Exits with a line on standard error unless jobs is a positive whole number.
jobs_check() {
  case "$jobs" in
    '' | *[!0-9]* | 0)
      echo "$jobs_from: the number of jobs is a positive whole number, not '$jobs'" >&2
      exit 1
      ;;
  esac
}
