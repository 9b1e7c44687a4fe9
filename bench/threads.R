# Worker threads: each read and write at 1, 2, 4, 8 threads, on every core
# and on the default (threads = NULL), side by side in one process, taking
# turns, beside the peers and Jansson's one-core floor of the same input;
# R's thread's CPU time beside the wall time. Three inputs: flat records,
# a numeric table and long nested records (tweets). Run by `make
# bench-threads`; writes bench/threads.md. KESTLE_BENCH_THREADS_N sets the
# number of records (default 1,000,000; the tweets are a fiftieth of it),
# so that a small run can try the script out. Under taskset (or a cpuset)
# the cores are those the process may run on, and the report is written to
# bench/threads-<cores>-cores.md beside the machine's.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[[1]]
floor_so <- args[[2]]
source(file.path("bench", "common.R"))

n <- as.numeric(Sys.getenv("KESTLE_BENCH_THREADS_N", if (quick) "1e5" else "1e6"))
n_tweets <- max(100, round(n / 50))
iterations <- 3
machine_cores <- parallel::detectCores()
cores <- .Call(kestle:::ks_usable_cores)
if (is.na(cores)) cores <- machine_cores
counts <- sort(unique(c(1L, 2L, 4L, 8L, cores)))
# What threads = NULL comes to on this machine, for each kind of call.
default_read <- kestle:::check_threads(NULL)
default_write <- kestle:::check_threads(NULL, kestle:::write_ceiling)
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# The inputs, generated under bench/work and removed at the end.
path <- function(name) file.path(work, name)
# The frames the writes take. No read runs while they live: R's cache of
# strings would hold every name and time a read makes, so each string would
# be found there, not made, as it is in a fresh session (a table read of the
# flat records took a third of its fresh time so).
make_frames <- function() {
  flat <<- flat_records(n)
  set.seed(7)
  sensors <<- data.frame(
    time = as.POSIXct("2026-01-01", tz = "UTC") + seq_len(n),
    sensor = sprintf("sensor%03d", sample.int(100, n, TRUE)),
    x = rnorm(n), y = rnorm(n, 20, 5), z = runif(n, 0, 1000),
    ok = runif(n) > 0.05
  )
}
drop_frames <- function() if (exists("flat", globalenv())) rm(flat, sensors, envir = globalenv())
make_frames()
ndjson_write(flat, path("flat.ndjson"))
json_write(flat, path("flat.json"))
ndjson_write(sensors, path("sensors.ndjson"), dates = "iso8601")
json_write(sensors, path("sensors.json"), dates = "iso8601")
# The tweets of the corpus, each on a line of its own, over and over.
statuses <- vapply(json_read(file.path(data_dir, "twitter_quoted_ids.json"))$statuses, json_encode, "")
tweets <- rep_len(statuses, n_tweets)
writeLines(tweets, path("tweets.ndjson"), useBytes = TRUE)
writeLines(c("[", paste0(tweets[-n_tweets], ","), tweets[n_tweets], "]"), path("tweets.json"),
           useBytes = TRUE)
rm(tweets, statuses)
drop_frames()
out <- path("out.json")
mb <- function(name) file.size(path(name)) / 1e6

# CPU seconds of R's own thread (the process's first), which no worker
# shares. Linux keeps them in /proc/self/task/<pid>/stat.
ticks <- as.numeric(system("getconf CLK_TCK", intern = TRUE))
main_cpu <- function() {
  stat <- readLines(sprintf("/proc/self/task/%d/stat", Sys.getpid()))
  # utime and stime, counted after the command name and its parentheses.
  fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
  sum(as.numeric(fields[12:13])) / ticks
}

# Collects until R's heap stops shrinking. One gc() leaves the heap as large
# as the call before grew it, a little smaller each time: a read of a
# million records then meets one full collection or six, as it follows a
# large read or a small one, and that, not the call, set R's thread's time
# (1.3 s or 2.7 s of collecting, the same read on two cores). Each call
# starts from the heap a fresh session reads into.
settle_heap <- function() {
  last <- Inf
  for (i in 1:30) {
    trigger <- sum(gc()[, 4])
    if (trigger >= last) break
    last <- trigger
  }
}

# Wall and R's thread's CPU time of each expression, medians of runs that
# take turns, each from a settled heap. A contender that fails is NA.
timings <- function(exprs) {
  wall <- cpu <- lapply(exprs, function(e) numeric())
  for (round in seq_len(iterations)) {
    for (name in names(exprs)) {
      settle_heap()
      c0 <- main_cpu()
      t0 <- bench::hires_time()
      ok <- tryCatch({
        eval(exprs[[name]], globalenv())
        TRUE
      }, error = function(e) {
        if (round == 1) message(sprintf("  %s fails: %s", name, conditionMessage(e)))
        FALSE
      })
      t1 <- bench::hires_time()
      c1 <- main_cpu()
      wall[[name]] <- c(wall[[name]], if (ok) as.numeric(t1 - t0) else NA)
      cpu[[name]] <- c(cpu[[name]], if (ok) c1 - c0 else NA)
    }
  }
  list(wall = vapply(wall, median, 0), cpu = vapply(cpu, median, 0))
}

# One kestle call at every thread count and at the default, written with
# `threads` as the name to fill in.
at_counts <- function(call) {
  fill <- function(value) do.call(substitute, list(call, list(threads = value)))
  exprs <- lapply(counts, function(t) fill(as.integer(t)))
  names(exprs) <- paste0("t", counts)
  exprs[["default"]] <- fill(NULL)
  exprs
}

raw_of <- function(name) readBin(path(name), "raw", file.size(path(name)))
trees <- new.env()
tree_of <- function(name) {
  if (is.null(trees[[name]])) trees[[name]] <- .Call("floor_tree", raw_of(name))
  trees[[name]]
}

# Each case: its kestle call, the peers' calls and Jansson's floor (a call
# on one core of the floor helper, its input made outside the timing).
case <- function(label, input, kestle, peers = list(), floor = NULL, write = FALSE) {
  list(label = label, input = input, kestle = kestle, peers = peers[!vapply(peers, is.null, NA)],
       floor = floor, write = write)
}
simd <- have("RcppSimdJson")
cases <- list()
for (set in c("flat", "sensors", "tweets")) {
  lines <- path(paste0(set, ".ndjson"))
  array <- path(paste0(set, ".json"))
  df <- if (set == "flat") quote(flat) else quote(sensors)
  dates <- if (set == "sensors") "iso8601" else "refuse"
  tabular <- set != "tweets"
  cases[[paste(set, "ndjson list")]] <- case(
    "`ndjson_read()`", set,
    bquote(ndjson_read(.(lines), threads = threads)),
    list(yyjsonr = bquote(yyjsonr::read_ndjson_file(.(lines), type = "list")),
         RcppSimdJson = if (simd) bquote(RcppSimdJson::fparse(readLines(.(lines)), max_simplify_lvl = "list"))),
    floor = bquote(.Call("floor_lines", .(lines))))
  if (tabular) cases[[paste(set, "ndjson df")]] <- case(
    "`ndjson_read(as = \"data.frame\")`", set,
    bquote(ndjson_read(.(lines), as = "data.frame", threads = threads)),
    list(yyjsonr = bquote(yyjsonr::read_ndjson_file(.(lines))),
         jsonlite = bquote(jsonlite::stream_in(file(.(lines)), pagesize = 10000, verbose = FALSE))),
    floor = bquote(.Call("floor_lines", .(lines))))
  cases[[paste(set, "array list")]] <- case(
    "`json_read()`, one array", set,
    bquote(json_read(.(array), threads = threads)),
    list(yyjsonr = bquote(yyjsonr::read_json_file(.(array), arr_of_objs_to_df = FALSE)),
         RcppSimdJson = if (simd) bquote(RcppSimdJson::fload(.(array), max_simplify_lvl = "list")),
         jsonlite = bquote(jsonlite::fromJSON(.(array), simplifyVector = FALSE))),
    floor = bquote(.Call("floor_load", raw_array)))
  if (tabular) cases[[paste(set, "array df")]] <- case(
    "`json_read(as = \"data.frame\")`, one array", set,
    bquote(json_read(.(array), as = "data.frame", threads = threads)),
    list(yyjsonr = bquote(yyjsonr::read_json_file(.(array))),
         RcppSimdJson = if (simd) bquote(RcppSimdJson::fload(.(array))),
         jsonlite = bquote(jsonlite::fromJSON(.(array)))),
    floor = bquote(.Call("floor_load", raw_array)))
  if (tabular) cases[[paste(set, "ndjson write")]] <- case(
    "`ndjson_write(df)`", set,
    bquote(ndjson_write(.(df), out, threads = threads, dates = .(dates))),
    list(yyjsonr = bquote(yyjsonr::write_ndjson_file(.(df), out)),
         jsonlite = bquote(jsonlite::stream_out(.(df), file(out), digits = NA, verbose = FALSE))),
    floor = bquote(.Call("floor_build_lines", tree, out)), write = TRUE)
  if (tabular) cases[[paste(set, "json write")]] <- case(
    "`json_write(df)`", set,
    bquote(json_write(.(df), out, threads = threads, dates = .(dates))),
    list(yyjsonr = bquote(yyjsonr::write_json_file(.(df), out)),
         jsonlite = bquote(jsonlite::write_json(.(df), out, digits = NA))),
    floor = bquote(.Call("floor_build_dump", tree)), write = TRUE)
}
sizes <- c(flat = mb("flat.ndjson"), sensors = mb("sensors.ndjson"), tweets = mb("tweets.ndjson"))
message(sprintf("threads: %d flat records (%.0f MB), %d sensor readings (%.0f MB), %d tweets (%.0f MB); %d cores",
                n, sizes[["flat"]], n, sizes[["sensors"]], n_tweets, sizes[["tweets"]], cores))

peer_names <- c("yyjsonr", if (simd) "RcppSimdJson", "jsonlite")
fmt <- function(x) if (is.null(x) || is.na(x)) "" else sprintf("%.2f", x)
wall_rows <- cpu_rows <- list()
for (key in names(cases)) {
  k <- cases[[key]]
  message("  ", key)
  if (k$write && !exists("flat", globalenv())) make_frames()
  if (!k$write) drop_frames()
  exprs <- c(at_counts(k$kestle), k$peers)
  result <- timings(exprs)
  raw_array <- if (!k$write) raw_of(paste0(k$input, ".json"))
  tree <- if (k$write) tree_of(paste0(k$input, ".json"))
  floor <- timings(list(floor = k$floor))$wall[["floor"]]
  rm(raw_array, tree)
  w <- result$wall
  best <- min(w[paste0("t", intersect(counts, c(1, 2, 4, 8)))])
  row <- data.frame(operation = k$label, input = k$input, check.names = FALSE)
  for (t in counts) row[[as.character(t)]] <- fmt(w[[paste0("t", t)]])
  row[["default"]] <- fmt(w[["default"]])
  row[["default / best"]] <- sprintf("%.2f", w[["default"]] / best)
  for (p in peer_names) row[[p]] <- fmt(w[p][[1]])
  row[["floor"]] <- fmt(floor)
  wall_rows[[key]] <- row
  cpu <- data.frame(operation = k$label, input = k$input, check.names = FALSE)
  for (t in counts) {
    name <- paste0("t", t)
    cpu[[as.character(t)]] <- sprintf("%.2f (%.0f%%)", result$cpu[[name]],
                                      100 * result$cpu[[name]] / w[[name]])
  }
  cpu_rows[[key]] <- cpu
}
rm(trees)
invisible(gc())
unlink(c(path(outer(c("flat", "sensors", "tweets"), c(".ndjson", ".json"), paste0)), out))

wall <- do.call(rbind, wall_rows)
names(wall)[names(wall) %in% as.character(counts)] <- paste(counts, "thr")
cpu <- do.call(rbind, cpu_rows)
names(cpu)[names(cpu) %in% as.character(counts)] <- paste(counts, "thr")
lines <- c(
  "# kestle threads benchmark",
  "",
  sprintf("Written by `make bench-threads` on %s on %d cores%s (`threads = NULL` comes to %d",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores,
          if (cores < machine_cores) sprintf(" of a %d-core machine (taskset)", machine_cores) else "",
          default_read),
  sprintf("threads for reads and %d for writes here). Inputs: *flat*, %s records of id, name, score, ok",
          default_write, format(n, big.mark = ",", scientific = FALSE)),
  sprintf("and tag (%.0f MB as JSON Lines); *sensors*, %s readings of a time, one of 100 sensor names,",
          sizes[["flat"]], format(n, big.mark = ",", scientific = FALSE)),
  sprintf("three doubles and a flag (%.0f MB); *tweets*, %s tweets, the statuses of",
          sizes[["sensors"]], format(n_tweets, big.mark = ",", scientific = FALSE)),
  sprintf("twitter_quoted_ids.json over and over (%.0f MB). Each as JSON Lines and as one array.",
          sizes[["tweets"]]),
  sprintf("Medians of %d runs that take turns in one process, each after `gc()` until R's heap stops shrinking, and no string of an input alive while it is read.", iterations),
  "",
  "## Wall time, seconds",
  "",
  "*default / best*: the default's time over the best of 1, 2, 4 and 8 threads. Where the default",
  "comes to a count that has a column of its own, the two run the same calls, and what parts them",
  "is the noise of the run. RcppSimdJson reads",
  "JSON Lines through `fparse(readLines())`; jsonlite through `stream_in()`. *floor*: Jansson alone",
  "on one core (bench/floor.c), loading and freeing each line or the whole array, or building the",
  "same trees through its own API and dumping them, with none of kestle's conversion.",
  "",
  md_table(wall),
  "",
  "## R's thread's CPU time, seconds (share of the wall time)",
  "",
  "What the main thread spends (`/proc/self/task/<pid>/stat`): the part no worker shares. Where it",
  "is far below the wall time, R's thread waits for the workers.",
  "",
  md_table(cpu)
)
writeLines(lines, file.path(out_dir, if (cores < machine_cores) sprintf("threads-%d-cores.md", cores)
                                       else "threads.md"))
writeLines(lines)
