# Records to data frames and back: kestle's tables beside Jansson alone doing
# the same loads and writes, and beside the peers. Run by `make bench` after
# run.R (or alone by `make bench-tables`); writes bench/tables.md.
args <- commandArgs(trailingOnly = TRUE)
floor_so <- args[[1]]
source(file.path("bench", "common.R"))

# One million flat records (fields id, name, score, ok, tag), generated here
# and not kept.
n <- if (quick) 1e5 else 1e6
flat <- flat_records(n)
flat_path <- file.path(work, "flat.ndjson")
ndjson_write(flat, flat_path)
flat_mb <- file.size(flat_path) / 1e6
declared <- lapply(flat, function(x) x[0])
stopifnot(identical(ndjson_read(flat_path, as = "data.frame", columns = declared), flat))
message(sprintf("tables: %d flat records, %.0f MB", n, flat_mb))

read_times <- medians(alist(
  kestle = ndjson_read(flat_path, as = "data.frame"),
  kestle_columns = ndjson_read(flat_path, as = "data.frame", columns = declared),
  jansson_floor = .Call("floor_lines", flat_path),
  kestle_list_rbindlist = data.table::rbindlist(ndjson_read(flat_path)),
  jsonlite = jsonlite::stream_in(file(flat_path), verbose = FALSE),
  yyjsonr = yyjsonr::read_ndjson_file(flat_path)
))

# One file, two forked workers each reducing its own byte range with a
# handler, against one reader doing the same over the whole file. Timed in a
# fresh R process: a fork of this one, which holds the data frames above,
# would pay for the copies its collector makes of the pages it marks.
worker_script <- file.path(work, "workers.R")
writeLines(c(
  "suppressPackageStartupMessages({library(kestle); library(bench)})",
  sprintf("path <- %s", deparse(normalizePath(flat_path))),
  "reduce_range <- function(range) {",
  "  total <- 0",
  "  ndjson_read(path, range = range, as = 'data.frame',",
  "              handler = function(df) total <<- total + sum(df$score))",
  "  total",
  "}",
  "ranges <- ndjson_ranges(path, 2)",
  "each <- function(k) reduce_range(c(ranges$start[[k]], ranges$end[[k]]))",
  "time <- function(e) { invisible(gc()); as.numeric(bench::bench_time(e)[['real']]) }",
  "one <- two <- numeric()",
  sprintf("for (i in 0:%d) {", if (quick) 2 else 5),
  "  t1 <- time(reduce_range(c(0, file.size(path))))",
  "  t2 <- time(parallel::mclapply(1:2, each, mc.cores = 2))",
  "  if (i > 0) { one <- c(one, t1); two <- c(two, t2) }",
  "}",
  "halves <- vapply(1:2, function(k) time(each(k)), 0)",
  "cat(median(one), median(two), halves, '\\n')"
), worker_script)
worker_out <- system2(file.path(R.home("bin"), "Rscript"), worker_script, stdout = TRUE,
                      env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
worker_numbers <- as.numeric(strsplit(trimws(worker_out[length(worker_out)]), " +")[[1]])
worker_times <- c(one_reader = worker_numbers[[1]], two_workers = worker_numbers[[2]])
range_times <- worker_numbers[3:4]

# The records of run.R's JSON Lines file: nested, so most columns are lists.
nested_path <- file.path(work, "records.ndjson")
have_nested <- file.exists(nested_path)
nested_times <- if (have_nested) medians(alist(
  kestle = ndjson_read(nested_path, as = "data.frame"),
  kestle_list = ndjson_read(nested_path),
  jansson_floor = .Call("floor_lines", nested_path)
), iterations = if (quick) 1 else 3)

# Nested records: each of the flat records with one object of five members,
# read with the object as a list cell and flattened into columns of its own,
# beside jsonlite flattening the same.
nested_n <- if (quick) 2e4 else 2e5
user_path <- file.path(work, "users.ndjson")
writeLines(sprintf('{"id":%d,"user":{"name":"%s","score":%s,"ok":%s,"tag":"%s","rank":%d}}',
                   flat$id[seq_len(nested_n)], flat$name[seq_len(nested_n)],
                   format(flat$score[seq_len(nested_n)], trim = TRUE),
                   ifelse(flat$ok[seq_len(nested_n)], "true", "false"), flat$tag[seq_len(nested_n)],
                   rev(seq_len(nested_n))), user_path)
stopifnot(identical(names(ndjson_read(user_path, as = "data.frame", flatten = TRUE)),
                    c("id", paste0("user.", c("name", "score", "ok", "tag", "rank")))))
flatten_times <- medians(alist(
  kestle = ndjson_read(user_path, as = "data.frame"),
  kestle_flatten = ndjson_read(user_path, as = "data.frame", flatten = TRUE),
  jsonlite_flatten = jsonlite::stream_in(file(user_path), flatten = TRUE, verbose = FALSE)
), iterations = if (quick) 2 else 3)
unlink(user_path)

# One document: an array of the flat records.
array_text <- paste0("[", paste(readLines(flat_path, n = if (quick) 1e4 else 2e5), collapse = ","), "]")
array_raw <- charToRaw(array_text)
document_times <- medians(alist(
  kestle = json_parse(array_raw, as = "data.frame"),
  jansson_floor = .Call("floor_load", array_raw),
  kestle_list = json_parse(array_raw)
))

# Writing: the same rows through Jansson's own API (a tree of the records,
# each deep-copied, dumped with its newline and freed) against ndjson_write.
out_path <- file.path(work, "out.ndjson")
tree <- .Call("floor_tree", charToRaw(paste0("[", paste(readLines(flat_path), collapse = ","), "]")))
write_times <- medians(alist(
  kestle = ndjson_write(flat, out_path),
  jansson_build = .Call("floor_build_lines", tree, out_path),
  jsonlite = jsonlite::stream_out(flat, file(out_path), verbose = FALSE, digits = NA),
  yyjsonr = yyjsonr::write_ndjson_file(flat, out_path)
), iterations = if (quick) 2 else 3)
rm(tree)
unlink(c(flat_path, out_path))

ratio <- function(times, a, b) sprintf("%.2f", times[[a]] / times[[b]])
table_of <- function(times, base) {
  data.frame(implementation = names(times), `median s` = sprintf("%.2f", times),
             `x kestle` = sprintf("%.2f", times / times[["kestle"]]),
             `x floor` = sprintf("%.2f", times / times[[base]]), check.names = FALSE)
}
targets <- data.frame(
  target = c("ndjson_read(as = \"data.frame\") / Jansson loading each line (<= 1.2)",
             "ndjson_read() + rbindlist / ndjson_read(as = \"data.frame\") (>= 3)",
             "jsonlite::stream_in / ndjson_read(as = \"data.frame\") (>= 8)",
             "ndjson_write(df) / Jansson building and dumping the records (<= 1.3)",
             "jsonlite::stream_out / ndjson_write(df) (>= 3)",
             "json_parse(as = \"data.frame\") / Jansson loading the document (<= 1.2)",
             "ndjson_read(flatten = TRUE) / ndjson_read(as = \"data.frame\"), nested (<= 1.5)",
             "one reader / two forked workers, each its own range (>= 1.6)"),
  measured = c(ratio(read_times, "kestle", "jansson_floor"),
               ratio(read_times, "kestle_list_rbindlist", "kestle"),
               ratio(read_times, "jsonlite", "kestle"),
               ratio(write_times, "kestle", "jansson_build"),
               ratio(write_times, "jsonlite", "kestle"),
               ratio(document_times, "kestle", "jansson_floor"),
               ratio(flatten_times, "kestle_flatten", "kestle"),
               ratio(worker_times, "one_reader", "two_workers"))
)
lines <- c(
  "# kestle tables benchmark",
  "",
  sprintf("Written by `make bench` on %s; %d flat records (id, name, score, ok, tag), %.0f MB.%s",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), n, flat_mb,
          if (quick) " **Quick run.**" else ""),
  "Medians of runs that take turns, each after `gc()`. *floor*: Jansson alone, `json_loadb` and",
  "`json_decref` of each line (reading) or of the document; for writing, each record deep-copied",
  "through Jansson's API, dumped with its newline into one buffer and freed.",
  "",
  "## Targets",
  "",
  md_table(targets),
  "",
  "## JSON Lines to a data frame",
  "",
  md_table(table_of(read_times, "jansson_floor")),
  "",
  if (have_nested) c("## Nested records (run.R's JSON Lines file) to a data frame", "",
                     md_table(table_of(nested_times, "jansson_floor")), ""),
  sprintf("## Nested records flattened (%d records, one object of five members each)", nested_n),
  "",
  "*kestle*: the object as a list cell; *kestle_flatten*: `flatten = TRUE`, its members as columns.",
  "",
  md_table(data.frame(implementation = names(flatten_times),
                      `median s` = sprintf("%.2f", flatten_times),
                      `x kestle` = sprintf("%.2f", flatten_times / flatten_times[["kestle"]]),
                      check.names = FALSE)),
  "",
  "## One document, an array of records, to a data frame",
  "",
  md_table(table_of(document_times, "jansson_floor")),
  "",
  "## One file, many workers",
  "",
  sprintf("One reader: %.2f s. Two forked workers (`parallel::mclapply`), each reading its own range",
          worker_times[["one_reader"]]),
  sprintf("with a reducing handler: %.2f s. Each half alone: %s s, so the work per byte is the same",
          worker_times[["two_workers"]], paste(sprintf("%.2f", range_times), collapse = " and ")),
  sprintf("in a range as in the whole file; n workers on n cores would take about %.2f / n s plus the",
          sum(range_times)),
  "start of each worker and the reading of a few bytes around each cut, until storage bandwidth binds.",
  "",
  "## A data frame to JSON Lines",
  "",
  md_table(table_of(write_times, "jansson_build"))
)
writeLines(lines, file.path(out_dir, "tables.md"))
writeLines(lines)
