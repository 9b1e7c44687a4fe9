# Reals as short as they read back: the size of what each writer makes of
# decimal data, whether it reads back bit for bit, and the time of kestle's
# table write beside yyjsonr's. Run by `make bench-digits`; writes
# bench/digits.md.
args <- commandArgs(trailingOnly = TRUE)
floor_so <- args[[1]]
source(file.path("bench", "common.R"))

n <- if (quick) 1e5 else 1e6
flat <- flat_records(n)
# A log of sensor readings: decimals as instruments give them, and one
# derived column whose doubles need all 17 digits.
set.seed(5)
readings <- data.frame(
  sensor = sprintf("s%03d", sample.int(200, n, TRUE)),
  time = 1700000000L + seq_len(n) * 5L,
  temperature = round(rnorm(n, 21, 4), 1),
  humidity = round(runif(n, 20, 90), 1),
  pressure = round(rnorm(n, 1013, 8), 2)
)
derived <- readings
derived$dew_ratio <- derived$temperature / derived$humidity

tables <- list(flat = flat, readings = readings, derived = derived)
path <- file.path(work, "digits.ndjson")
writers <- list(
  kestle = function(df) ndjson_write(df, path),
  yyjsonr = function(df) yyjsonr::write_ndjson_file(df, path),
  jsonlite = function(df) jsonlite::stream_out(df, file(path), verbose = FALSE, digits = NA)
)
sizes <- list()
for (table in names(tables)) {
  df <- tables[[table]]
  declared <- lapply(df, function(x) x[0])
  for (writer in names(writers)) {
    writers[[writer]](df)
    back <- ndjson_read(path, as = "data.frame", columns = declared)
    sizes[[length(sizes) + 1L]] <- data.frame(
      table = table, writer = writer, MB = sprintf("%.1f", file.size(path) / 1e6),
      exact = if (identical(back, df)) "yes" else
        sprintf("no: %d of %d doubles differ", sum(unlist(Map(function(a, b) sum(a != b),
                                                      Filter(is.double, back), Filter(is.double, df)))),
                sum(vapply(Filter(is.double, df), length, 0))))
  }
}
sizes <- do.call(rbind, sizes)
message("sizes done")

write_times <- medians(alist(
  kestle_1 = ndjson_write(flat, path, threads = 1),
  kestle_2 = ndjson_write(flat, path, threads = 2),
  kestle_document = json_write(flat, sub("ndjson$", "json", path), threads = 1),
  yyjsonr = yyjsonr::write_ndjson_file(flat, path)
), iterations = if (quick) 2 else 5)
unlink(c(path, sub("ndjson$", "json", path)))

lines <- c(
  "# kestle short numbers benchmark",
  "",
  sprintf("Written by `make bench-digits` on %s; %d rows a table.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), n),
  "Each writer's JSON Lines of the same data frame, and whether kestle reads back every",
  "double bit for bit. *flat*: id, name, score (2 decimals), ok, tag; *readings*: sensor,",
  "time and three readings of 1 or 2 decimals; *derived*: the same and a ratio of two",
  "readings, whose doubles need 17 digits.",
  "",
  md_table(sizes),
  "",
  "## Writing the flat table",
  "",
  "Medians of runs that take turns, each after `gc()`.",
  "",
  md_table(data.frame(write = names(write_times), `median s` = sprintf("%.2f", write_times),
                      check.names = FALSE))
)
writeLines(lines, file.path(out_dir, "digits.md"))
writeLines(lines)
