# Tables inside documents: the memory of reading the part a pointer names,
# and of an array read element by element through a handler, each in a
# fresh R process; then the speed of that handler read beside ndjson_read()
# of the same records as JSON Lines, taking turns in one process. Run by
# `make bench-documents`; writes bench/documents.md. Inputs are generated
# into bench/work and removed.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[[1]]
floor_so <- args[[2]]
source(file.path("bench", "common.R"))

gigabytes <- if (quick) 0.2 else 2
twitter <- normalizePath(file.path(data_dir, "twitter.json"))
big_array <- file.path(work, "big-array.json")
slice_array <- file.path(work, "slice-array.json")
slice_lines <- file.path(work, "slice.ndjson")

# Flat records as JSON text, `bytes` of them at least, written as one array
# or as JSON Lines; the same records either way.
write_records <- function(path, bytes, lines = FALSE) {
  con <- file(path, "wb")
  on.exit(close(con))
  set.seed(3)
  n <- 1e5
  written <- 0
  first <- TRUE
  if (!lines) writeBin(charToRaw("[\n"), con)
  while (written < bytes) {
    ids <- seq_len(n) + written %/% 70
    text <- sprintf('{"id":%.0f,"name":"user%06d","score":%.2f,"ok":%s,"tag":"%s"}', ids,
                    sample.int(999999, n), runif(n, 0, 100), ifelse(runif(n) > 0.3, "true", "false"),
                    sample(c("alpha", "beta", "gamma", "delta"), n, TRUE))
    body <- paste(text, collapse = if (lines) "\n" else ",\n")
    if (!first && !lines) body <- paste0(",\n", body)
    if (lines) body <- paste0(body, "\n")
    first <- FALSE
    raw <- charToRaw(body)
    writeBin(raw, con)
    written <- written + length(raw)
  }
  if (!lines) writeBin(charToRaw("\n]\n"), con)
  invisible(path)
}

# Peak memory of one expression in a fresh R process: R's (the most its
# cells and vectors held, over what they held before) and the process's
# (its resident high-water mark), in MB, with the seconds it took.
measure <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(kestle))",
    "options(kestle.threads = 1L)",
    "invisible(gc(reset = TRUE)); before <- sum(gc()[, 2])",
    sprintf("seconds <- system.time(value <- {%s})[['elapsed']]", code),
    "r_peak <- sum(gc()[, 6]) - before",
    "status <- readLines('/proc/self/status')",
    "hwm <- as.numeric(gsub('[^0-9]', '', grep('^VmHWM', status, value = TRUE))) / 1024",
    "cat(sprintf('%.1f %.1f %.2f %.1f\\n', r_peak, hwm, seconds, as.numeric(object.size(value)) / 2^20))"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  as.numeric(strsplit(tail(out, 1), " ")[[1]])
}

# A GeoJSON FeatureCollection of `bytes` at least, made from canada.json:
# each polygon of Canada a feature of its own, the whole catalogue of
# citm_catalog.json as metadata before the features and a little after.
collection <- file.path(work, "collection.geojson")
write_collection <- function(path, bytes) {
  canada <- json_read(file.path(data_dir, "canada.json"))
  polygons <- canada$features[[1]]$geometry$coordinates
  features <- vapply(seq_along(polygons), function(i) {
    json_encode(list(type = "Feature", properties = list(name = "Canada", part = i),
                     geometry = list(type = "Polygon", coordinates = polygons[[i]])))
  }, "")
  body <- charToRaw(paste(features, collapse = ",\n"))
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(charToRaw('{"type":"FeatureCollection","meta":'), con)
  writeBin(readBin(file.path(data_dir, "citm_catalog.json"), "raw", 1e8), con)
  writeBin(charToRaw(',"features":[\n'), con)
  written <- 0
  while (written < bytes) {
    if (written > 0) writeBin(charToRaw(",\n"), con)
    writeBin(body, con)
    written <- written + length(body)
  }
  writeBin(charToRaw('],"crs":{"type":"name","properties":{"name":"EPSG:4326"}}}\n'), con)
  invisible(path)
}

message("documents: generating inputs")
write_collection(collection, gigabytes * 1e9)
write_records(big_array, gigabytes * 1e9)
write_records(slice_array, 0.2e9)
write_records(slice_lines, 0.2e9, lines = TRUE)
sizes <- c(big = file.size(big_array), slice = file.size(slice_array),
           collection = file.size(collection)) / 1e6

reduce_table <- "total <- 0; json_read(PATH, as = 'data.frame', handler = function(df) total <<- total + sum(df$score)); total"
reduce_list <- "total <- 0; json_read(PATH, handler = function(x) total <<- total + length(x)); total"
memory_cases <- list(
  c("`json_read(twitter.json, bigint = \"string\")`, whole, as lists",
    sprintf("json_read('%s', bigint = 'string')", twitter), "0.6 MB"),
  c("`json_read(twitter.json, at = \"/statuses\", as = \"data.frame\", bigint = \"string\")`",
    sprintf("json_read('%s', at = '/statuses', as = 'data.frame', bigint = 'string')", twitter), "0.6 MB"),
  c("`json_read(as = \"data.frame\", handler = <sum a column>)`",
    gsub("PATH", sprintf("'%s'", big_array), reduce_table), sprintf("%.0f MB", sizes[["big"]])),
  c("`json_read(handler = <count>)`, lists",
    gsub("PATH", sprintf("'%s'", big_array), reduce_list), sprintf("%.0f MB", sizes[["big"]])),
  c("`json_read(at = \"/features\", handler = <count>, chunk_size = 100)`, a FeatureCollection",
    sprintf("total <- 0; json_read('%s', at = '/features', chunk_size = 100, handler = function(x) total <<- total + length(x)); total",
            collection), sprintf("%.0f MB", sizes[["collection"]])),
  c("`json_read(as = \"data.frame\")`, whole", sprintf("json_read('%s', as = 'data.frame')", slice_array),
    sprintf("%.0f MB", sizes[["slice"]])),
  c("`json_read(as = \"data.frame\", handler = <sum a column>)`",
    gsub("PATH", sprintf("'%s'", slice_array), reduce_table), sprintf("%.0f MB", sizes[["slice"]]))
)
memory <- do.call(rbind, lapply(memory_cases, function(case) {
  message("documents: ", case[[1]])
  m <- measure(case[[2]])
  data.frame(call = case[[1]], input = case[[3]], `R peak MB` = sprintf("%.1f", m[[1]]),
             `process peak MB` = sprintf("%.0f", m[[2]]), seconds = sprintf("%.1f", m[[3]]),
             `result MB` = sprintf("%.1f", m[[4]]), check.names = FALSE)
}))
unlink(c(big_array, collection))

message("documents: speed")
count <- function(x) NULL
speed <- list(
  table = alist(
    array = json_read(slice_array, as = "data.frame", handler = count),
    lines = ndjson_read(slice_lines, as = "data.frame", handler = count)
  ),
  list = alist(
    array = json_read(slice_array, handler = count),
    lines = ndjson_read(slice_lines, handler = count)
  )
)
times <- lapply(speed, medians, iterations = if (quick) 2 else 3)
speed_rows <- do.call(rbind, lapply(names(times), function(kind) {
  t <- times[[kind]]
  data.frame(records = if (kind == "table") "data frames" else "lists",
             `json_read(handler) s` = sprintf("%.2f", t[["array"]]),
             `ndjson_read(handler) s` = sprintf("%.2f", t[["lines"]]),
             ratio = sprintf("%.2fx (target at most 1.3x)", t[["array"]] / t[["lines"]]),
             check.names = FALSE)
}))
unlink(c(slice_array, slice_lines))

writeLines(c(
  "# kestle documents benchmark", "",
  sprintf("Written by `make bench-documents` on %s; one thread. Inputs generated, never kept: an array of flat records (%.0f MB, and a %.0f MB slice), and the slice's records as JSON Lines; a GeoJSON FeatureCollection (%.0f MB) of Canada's polygons from canada.json, citm_catalog.json as its metadata before the features.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), sizes[["big"]], sizes[["slice"]],
          sizes[["collection"]]), "",
  "## Memory", "",
  "Each call alone in a fresh R process. *R peak*: the most R's cells and vectors held beyond what they held before the call (`gc()` max used). *Process peak*: the process's resident high-water mark (VmHWM), R itself included. *Result*: `object.size()` of the value.", "",
  md_table(memory), "",
  "## Speed", "",
  "The same records, as one array read through a handler and as JSON Lines read through a handler; medians of runs that take turns, each after `gc()`.", "",
  md_table(speed_rows)
), file.path(out_dir, "documents.md"))
message("documents: wrote bench/documents.md")
