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

cat("\nRefusals are conditions with fields:\n")
err <- tryCatch(json_parse('{"id": 1, "ids": [1, 9007199254740993]}'),
                kestle_parse_error = identity)
cat(sprintf("  parse:  [%s] %s\n", err$code, conditionMessage(err)))
err <- tryCatch(json_parse('{"a": 1,\n "a": 2}'), kestle_parse_error = identity)
cat(sprintf("  parse:  [%s] %s at line %d, column %d, byte %d\n", err$code,
            conditionMessage(err), err$line, err$column, err$position))
err <- tryCatch(json_encode(list(when = Sys.Date())), kestle_encode_error = identity)
cat(sprintf("  encode: %s\n", conditionMessage(err)))
err <- tryCatch(json_encode(list(x = c(1, NA))), kestle_encode_error = identity)
cat(sprintf("  encode: %s\n", conditionMessage(err)))
