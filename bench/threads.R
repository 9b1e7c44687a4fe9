# Worker threads: each contender side by side in one process, taking turns,
# on one and on two threads, with yyjsonr beside them; then, from the time
# that only R's thread spends (the serial part), the times to expect on more
# cores. Run by `make bench-threads`; writes bench/threads.md.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[[1]]
floor_so <- args[[2]]
source(file.path("bench", "common.R"))

n <- if (quick) 1e5 else 1e6
flat <- flat_records(n)
flat_path <- file.path(work, "flat.ndjson")
ndjson_write(flat, flat_path)
# The same records as a list of lists, as ndjson_read() gives them.
flat_list <- ndjson_read(flat_path, threads = 1)
records_path <- corpus_records(data_dir, n, file.path(work, "records.ndjson"))
# The same flat records as one document, an array of objects.
array_path <- file.path(work, "flat.json")
json_write(ndjson_read(flat_path, as = "data.frame", threads = 1), array_path)
out_path <- file.path(work, "out.ndjson")
mb <- function(path) file.size(path) / 1e6
sizes <- c(flat = mb(flat_path), records = mb(records_path))
message(sprintf("threads: %d flat records (%.0f MB), %d corpus records (%.0f MB)", n,
                sizes[["flat"]], n, sizes[["records"]]))

# CPU seconds of R's own thread (the process's first): what no worker
# shares, the serial part. Linux keeps it in /proc/self/task/<pid>/stat.
main_cpu <- function() {
  stat <- strsplit(readLines(sprintf("/proc/self/task/%d/stat", Sys.getpid())), " ")[[1]]
  # utime and stime, after the command name (which holds no space here).
  sum(as.numeric(stat[14:15])) / 100
}
# The serial part of one call: R's thread's CPU time in a run on two threads.
serial_part <- function(expr) {
  invisible(gc())
  before <- main_cpu()
  eval(expr, globalenv())
  main_cpu() - before
}

cases <- list(
  read_table = alist(
    kestle_1 = ndjson_read(flat_path, as = "data.frame", threads = 1),
    kestle_2 = ndjson_read(flat_path, as = "data.frame", threads = 2),
    yyjsonr = yyjsonr::read_ndjson_file(flat_path)
  ),
  read_list = alist(
    kestle_1 = ndjson_read(flat_path, threads = 1),
    kestle_2 = ndjson_read(flat_path, threads = 2),
    yyjsonr = yyjsonr::read_ndjson_file(flat_path, type = "list")
  ),
  read_records = alist(
    kestle_1 = ndjson_read(records_path, threads = 1),
    kestle_2 = ndjson_read(records_path, threads = 2),
    yyjsonr = yyjsonr::read_ndjson_file(records_path, type = "list")
  ),
  read_array_table = alist(
    kestle_1 = json_read(array_path, as = "data.frame", threads = 1),
    kestle_2 = json_read(array_path, as = "data.frame", threads = 2),
    yyjsonr = yyjsonr::read_json_file(array_path),
    jsonlite = jsonlite::fromJSON(array_path)
  ),
  read_array_list = alist(
    kestle_1 = json_read(array_path, threads = 1),
    kestle_2 = json_read(array_path, threads = 2),
    yyjsonr = yyjsonr::read_json_file(array_path, arr_of_objs_to_df = FALSE),
    jsonlite = jsonlite::fromJSON(array_path, simplifyVector = FALSE)
  ),
  write_table = alist(
    kestle_1 = ndjson_write(flat, out_path, threads = 1),
    kestle_2 = ndjson_write(flat, out_path, threads = 2),
    yyjsonr = yyjsonr::write_ndjson_file(flat, out_path)
  ),
  write_list = alist(
    kestle_1 = ndjson_write(flat_list, out_path, threads = 1),
    kestle_2 = ndjson_write(flat_list, out_path, threads = 2),
    yyjsonr = yyjsonr::write_ndjson_file(flat_list, out_path)
  )
)
labels <- c(read_table = "`ndjson_read(as = \"data.frame\")`, flat records",
            read_list = "`ndjson_read()`, flat records",
            read_records = "`ndjson_read()`, corpus records",
            read_array_table = "`json_read(as = \"data.frame\")`, flat records as one array",
            read_array_list = "`json_read()`, flat records as one array",
            write_table = "`ndjson_write(df)`, flat records",
            write_list = "`ndjson_write(<list of records>)`, flat records")
targets <- c(read_table = 1.7, read_list = 1.4, read_records = 1.4, read_array_table = 1.6,
             read_array_list = 1.6, write_table = 1.7,
             write_list = 1.7)

rows <- list()
scaling <- list()
for (case in names(cases)) {
  times <- medians(cases[[case]], iterations = if (quick) 2 else 3)
  serial <- median(vapply(1:3, function(i) serial_part(cases[[case]]$kestle_2), 0))
  rows[[case]] <- data.frame(
    operation = labels[[case]],
    `1 thread s` = sprintf("%.2f", times[["kestle_1"]]),
    `2 threads s` = sprintf("%.2f", times[["kestle_2"]]),
    speedup = sprintf("%.2fx (target %.1fx)", times[["kestle_1"]] / times[["kestle_2"]], targets[[case]]),
    `yyjsonr s` = sprintf("%.2f", times[["yyjsonr"]]),
    `2 threads / yyjsonr` = sprintf("%.2f", times[["kestle_2"]] / times[["yyjsonr"]]),
    `jsonlite s` = if (is.null(cases[[case]]$jsonlite)) "" else sprintf("%.2f", times[["jsonlite"]]),
    `serial s` = sprintf("%.2f", serial),
    check.names = FALSE
  )
  # Amdahl: the work beyond the serial part, which one thread does alone,
  # shared by n cores; never below the serial part itself.
  expect <- function(cores) max(serial, serial + (times[["kestle_1"]] - serial) / cores)
  predicted <- vapply(c(4, 8, 16), expect, 0)
  passes <- which(vapply(1:64, expect, 0) < times[["yyjsonr"]])
  scaling[[case]] <- data.frame(
    operation = labels[[case]],
    `4 cores s` = sprintf("%.2f", predicted[[1]]),
    `8 cores s` = sprintf("%.2f", predicted[[2]]),
    `16 cores s` = sprintf("%.2f", predicted[[3]]),
    `passes yyjsonr at` = if (length(passes)) sprintf("%d cores", passes[[1]])
                          else sprintf("never: the serial part alone is %.1fx yyjsonr", serial / times[["yyjsonr"]]),
    check.names = FALSE
  )
}
# One array through a handler, against the same records as JSON Lines
# through one: each chunk is handed to a function that keeps nothing.
keep_nothing <- function(chunk) NULL
handler_cases <- alist(
  list_1 = json_read(array_path, handler = keep_nothing, threads = 1),
  list_2 = json_read(array_path, handler = keep_nothing, threads = 2),
  list_lines_2 = ndjson_read(flat_path, handler = keep_nothing, threads = 2),
  table_1 = json_read(array_path, as = "data.frame", handler = keep_nothing, threads = 1),
  table_2 = json_read(array_path, as = "data.frame", handler = keep_nothing, threads = 2),
  table_lines_2 = ndjson_read(flat_path, as = "data.frame", handler = keep_nothing, threads = 2)
)
handler_times <- medians(handler_cases, iterations = if (quick) 2 else 3)
handler_rows <- do.call(rbind, lapply(c(list = "lists", table = "data frames"), function(as) {
  key <- if (as == "lists") "list" else "table"
  t <- function(suffix) handler_times[[paste0(key, suffix)]]
  data.frame(
    `chunks of` = as,
    `array, 1 thread s` = sprintf("%.2f", t("_1")),
    `array, 2 threads s` = sprintf("%.2f", t("_2")),
    speedup = sprintf("%.2fx", t("_1") / t("_2")),
    `JSON Lines, 2 threads s` = sprintf("%.2f", t("_lines_2")),
    `array / JSON Lines` = sprintf("%.2f (target 1.2 at most)", t("_2") / t("_lines_2")),
    check.names = FALSE
  )
}))
# The floor of the table read: Jansson alone loading and freeing the same
# lines on one core, which two cores could at best halve.
jansson_floor <- medians(alist(floor = .Call("floor_lines", flat_path)))[["floor"]]
unlink(c(flat_path, records_path, array_path, out_path))

lines <- c(
  "# kestle threads benchmark",
  "",
  sprintf("Written by `make bench-threads` on %s on %d cores; %d flat records (%.0f MB) and %d records",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), parallel::detectCores(), n,
          sizes[["flat"]], n),
  sprintf("drawn from the corpora (%.0f MB). Medians of runs that take turns, each after `gc()`.",
          sizes[["records"]]),
  if (quick) "**Quick run.**",
  "",
  "## One thread, two threads, yyjsonr",
  "",
  "*serial*: CPU seconds of R's own thread in a run on two threads (converting the trees, or",
  "preparing the columns and putting the text together), which no worker can share.",
  "",
  md_table(do.call(rbind, rows)),
  "",
  sprintf(paste("Jansson alone, loading and freeing the flat lines on one core: %.2f s; half of it",
                "%.2f s; the two-thread table read is %.2fx that half (target 1.25x)."),
          jansson_floor, jansson_floor / 2,
          as.numeric(rows$read_table[["2 threads s"]]) / (jansson_floor / 2)),
  "",
  "## One array through a handler",
  "",
  "`json_read(handler = )` of the flat records as one array, chunks of 10,000 handed to a function",
  "that keeps nothing, beside `ndjson_read(handler = )` of the same records as JSON Lines.",
  "",
  md_table(handler_rows),
  "",
  "## Expected on more cores",
  "",
  "The serial part stays; the rest of one thread's time is shared by the cores.",
  "",
  md_table(do.call(rbind, scaling))
)
writeLines(lines, file.path(out_dir, "threads.md"))
writeLines(lines)
