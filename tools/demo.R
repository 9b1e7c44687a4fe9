# The main job in a few lines: read a JSON document, look at it, write it
# back, and see how a refusal reports itself.
library(kestle)

cat("kestle", format(packageVersion("kestle")), "with Jansson\n")
print(jansson_version())

path <- system.file("extdata", "stations.json", package = "kestle")
doc <- json_read(path)
cat("\nRead", path, "\n")
cat(sprintf("  network: %s, updated %s\n", doc$network, doc$updated))
for (s in doc$stations) {
  reading <- if (is.null(s$last_reading)) "no reading" else
    sprintf("%.2f C, wind %d km/h", s$last_reading$temp_c, s$last_reading$wind_kmh)
  cat(sprintf("  #%d %s %8.2f m  %-6s %s\n", s$id, format(s$name, width = 14), s$elevation_m,
              if (s$active) "active" else "idle", reading))
}
cat(sprintf("  readings: %.0f (a double: beyond R's integers, exact up to 2^53)\n",
            doc$counts$readings))

text <- json_encode(doc)
cat("\nWritten back as", nchar(text, "bytes"), "bytes of compact JSON:\n ",
    substr(text, 1, 100), "...\n")
out <- tempfile(fileext = ".json")
json_write(doc, out)
cat("Round trip through", basename(out), "identical:", identical(json_read(out), doc), "\n")
unlink(out)

cat("\nJSON Lines: one record per line, read back chunk by chunk\n")
records <- lapply(doc$stations, function(s) list(id = s$id, name = s$name, active = s$active))
lines <- tempfile(fileext = ".ndjson.gz")
ndjson_write(records, lines) # compressed by the name's ending
active <- 0L
n <- ndjson_read(lines, handler = function(chunk) {
  active <<- active + sum(vapply(chunk, function(r) r$active, NA))
}, chunk_size = 2)
cat(sprintf("  %d records in %s, %d active\n", n, basename(lines), active))
unlink(lines)

cat("\nThe stations as a data frame, one column per field, and back as rows:\n")
stations <- json_parse(json_encode(doc$stations), as = "data.frame",
                       columns = list(id = integer(), name = character(), elevation_m = double(),
                                      active = logical(), last_reading = list()))
print(stations[c("id", "name", "elevation_m", "active")])
cat(" ", substr(json_encode(stations[c("id", "name", "active")]), 1, 100), "...\n")

cat("\nRefusals are conditions with fields, and print where they are:\n")
show <- function(expr) {
  err <- tryCatch(expr, kestle_error = identity)
  cat(sprintf("  [%s] %s\n", class(err)[[1]], gsub("\n", "\n    ", conditionMessage(err))))
  invisible(err)
}
err <- show(json_parse('{"id": 1, "ids": [1, 9007199254740993]}'))
cat(sprintf("    code %s, path %s\n", err$code, err$path))
err <- show(json_parse('{"a": 1,\n "a": 2}'))
cat(sprintf("    code %s, line %d, column %d, byte %d\n", err$code, err$line, err$column, err$position))
show(json_encode(list(stations = list(list(id = 1L), list(id = 2L, since = Sys.Date())))))
show(json_encode(list(x = c(1, NA))))
show(json_read(file.path(tempdir(), "no-such-file.json")))
invisible()
