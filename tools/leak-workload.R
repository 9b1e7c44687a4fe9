# Successes and failures midway through both directions, many times over;
# afterwards a collection lets every holder's finalizer run, so nothing that
# Jansson allocated may remain at exit.
library(kestle)

records <- lapply(1:200, function(i) list(id = i, name = paste0("r", i), ok = TRUE,
                                           values = list(1.5, i, NULL)))
good_text <- json_encode(records)
late_big <- sub("\\]$", ",9007199254740993]", good_text) # refused after the whole load
deep <- paste0(strrep("[", 1025), strrep("]", 1025))
with_nul <- c(charToRaw(good_text), as.raw(0))
late_na <- c(records, list(list(id = NA)))
late_dup <- structure(c(records, list(1)), names = c(paste0("k", seq_along(records)), "k1"))
bad_key <- "k\xff"
Encoding(bad_key) <- "UTF-8"
bad_member <- structure(list(1, list(2)), names = c("a", bad_key))
# JSON Lines whose last record is refused after the others are converted.
lines_path <- tempfile(fileext = ".ndjson")
writeLines(c(vapply(records, json_encode, ""), late_big), lines_path, useBytes = TRUE)
# Refused deep inside a large list, after most of the tree is built.
late_deep <- c(records, list(list(id = 1L, values = list(1, list(2, list(NaN))))))
deep_list <- list()
for (i in 1:1025) deep_list <- list(deep_list)

refuse <- function(expr) tryCatch({
  expr
  stop("expected a refusal")
}, kestle_error = function(e) NULL)

for (round in 1:100) {
  stopifnot(length(json_parse(good_text)) == 200L)
  refuse(json_parse(late_big))
  refuse(json_parse(deep))
  refuse(json_parse(with_nul))
  refuse(json_parse(substr(good_text, 1, 1000)))
  refuse(json_parse(strrep("1234567890", 3)))
  refuse(json_parse('{"a":1,"a":2}'))
  json_parse("true"); json_parse("false"); json_parse("null")

  stopifnot(identical(json_encode(records), good_text))
  refuse(json_encode(late_na))
  refuse(json_encode(late_dup))
  refuse(json_encode(bad_member))
  refuse(json_encode(deep_list))
  refuse(json_encode(list(1, NaN)))
  refuse(json_encode(late_deep))
  refuse(ndjson_encode(late_deep))
  refuse(ndjson_parse(c(good_text, late_big)))
  refuse(ndjson_read(lines_path))
  refuse(ndjson_read(lines_path, handler = function(chunk) NULL, chunk_size = 7))
  json_encode(TRUE); json_encode(FALSE); json_encode(NULL)
}
# Tables: read and written, refused midway in each direction.
table_text <- json_encode(lapply(1:200, function(i) list(id = i, name = paste0("r", i),
                                                         v = if (i %% 2) i else i + 0.5)))
late_type <- sub("\\]$", ',{"id":"x"}]', table_text)
table_df <- data.frame(id = 1:200, v = c(rep(1, 199), NaN))
# The same arrays streamed element by element, refused midway.
late_type_path <- tempfile(fileext = ".json")
writeLines(late_type, late_type_path)
trailing_path <- tempfile(fileext = ".json")
writeLines(sub("\\]$", ",]", table_text), trailing_path)
for (round in 1:50) {
  stopifnot(nrow(json_parse(table_text, as = "data.frame")) == 200L)
  refuse(json_parse(late_type, as = "data.frame", columns = list(id = integer())))
  refuse(json_parse(late_big, as = "data.frame"))
  refuse(ndjson_parse(c(good_text, "[1]"), as = "data.frame"))
  refuse(ndjson_read(lines_path, as = "data.frame"))
  refuse(json_read(late_type_path, as = "data.frame", handler = function(df) NULL, chunk_size = 50,
                   columns = list(id = integer())))
  refuse(json_read(trailing_path, handler = function(x) NULL))
  refuse(json_encode(table_df))
  refuse(ndjson_encode(table_df))
}

# Files: a damaged compressed file refused midway, a write refused midway,
# a write to a folder that does not exist.
gz_path <- tempfile(fileext = ".ndjson.gz")
ndjson_write(records, gz_path)
gz_bytes <- readBin(gz_path, "raw", file.size(gz_path))
writeBin(gz_bytes[seq_len(length(gz_bytes) - 10L)], gz_path)
for (round in 1:20) {
  refuse(ndjson_read(gz_path))
  refuse(ndjson_write(late_na, tempfile(fileext = ".ndjson.xz")))
  refuse(json_write(1, file.path(tempfile(), "x.json")))
  json_write(records, out <- tempfile(fileext = ".json.bz2"))
  stopifnot(identical(json_read(out), json_parse(good_text)))
}

# On two threads: refused midway by the library, by the conversion and by a
# handler; every worker is joined and every tree it made freed.
many <- vapply(rep(records, 5), json_encode, "")
many_path <- tempfile(fileext = ".ndjson")
writeLines(c(many, many, late_big), many_path, useBytes = TRUE)
for (round in 1:20) {
  stopifnot(length(ndjson_parse(many, threads = 2)) == 1000L)
  stopifnot(nrow(ndjson_parse(many, as = "data.frame", threads = 2)) == 1000L)
  refuse(ndjson_parse(c(many, late_big, many), threads = 2))
  refuse(ndjson_parse(c(many, "[", many), threads = 2))
  refuse(ndjson_parse(c(many, '{"id":"x"}', many), as = "data.frame",
                      columns = list(id = integer()), threads = 2))
  refuse(ndjson_read(many_path, threads = 2))
  refuse(ndjson_read(many_path, as = "data.frame", threads = 2))
  tryCatch(ndjson_read(many_path, threads = 2, chunk_size = 300,
                       handler = function(chunk) stop("enough")), error = function(e) NULL)
}

# Interrupted midway in each direction: what was built so far must go. The
# calls are long enough under memcheck to be running when the signal comes.
interrupted <- function(expr) {
  system(sprintf("(sleep 1; kill -INT %d) &", Sys.getpid()))
  tryCatch({
    expr
    Sys.sleep(30)
    stop("no interrupt came")
  }, interrupt = function(e) NULL)
}
invisible(interrupted(json_parse(paste0("[", strrep("[1.5,\"ab\",{\"k\":true}],", 1e6), "1]"))))
invisible(interrupted(json_encode(rep(records, 2000))))
invisible(interrupted(ndjson_parse(rep(good_text, 2000))))
invisible(interrupted(ndjson_parse(rep(good_text, 2000), threads = 2)))

invisible(gc())
invisible(gc())
cat("leak workload done\n")
