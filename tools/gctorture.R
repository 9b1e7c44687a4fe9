# Every entry path, each kind of success and each kind of refusal, run once
# normally and once under gctorture(TRUE), where every allocation collects.
# An object left unprotected across an allocation is then freed and reused,
# and shows as a different result or a crash.
library(kestle)

outcome <- function(expr) {
  tryCatch(list(value = expr), error = function(e) {
    list(class = class(e), fields = unclass(e))
  })
}

bytes <- "\u00e9"
Encoding(bytes) <- "bytes"
bad_key <- "k\xff"
Encoding(bad_key) <- "UTF-8"
latin1 <- iconv("\"\u00e9\"", "UTF-8", "latin1")
Encoding(latin1) <- "latin1"
latin1_c1 <- rawToChar(as.raw(c(0x22, 0x80, 0x81, 0xe9, 0x22)))
Encoding(latin1_c1) <- "latin1"
files <- tempfile("kestle-gctorture-")
dir.create(files)
truncated_gz <- file.path(files, "cut.ndjson.gz")
local({
  ndjson_write(as.list(1:2000), truncated_gz)
  bytes <- readBin(truncated_gz, "raw", 1e6)
  writeBin(bytes[seq_len(length(bytes) - 9L)], truncated_gz)
})
nested <- function(n, x = list()) {
  for (i in seq_len(n)) x <- list(x)
  x
}

calls <- alist(
  version = jansson_version(),
  parse_object = json_parse('{"a":[1,2.5,"s\u00e9",true,false,null],"b":{},"":{"c":[]}}'),
  parse_numbers = json_parse("[2147483647,-2147483648,9007199254740992,1e300,-0]"),
  parse_raw = json_parse(charToRaw('{"k":["v",{"w":1}]}')),
  parse_latin1 = json_parse(latin1),
  parse_shapes = json_parse('[{"a":{"a":1,"b":2},"b":3},{"a":{"a":4,"c":[5,6]},"c":[7,8]}]'),
  parse_scalar = json_parse('"x"'),
  parse_null = json_parse("null"),
  parse_deep = json_parse(paste0(strrep("[", 1024), strrep("]", 1024))),
  parse_bad_type = json_parse(1),
  parse_na = json_parse(NA_character_),
  parse_bytes = json_parse(bytes),
  parse_syntax = json_parse("[1,"),
  parse_duplicate = json_parse('{"a":1,"a":2}'),
  parse_overflow = json_parse("1e400"),
  parse_too_big = json_parse(strrep("9", 30)),
  parse_precision = json_parse('{"a/b":[0,{"m~n":9007199254740993}]}'),
  parse_depth = json_parse(paste0(strrep("[", 1025), strrep("]", 1025))),
  parse_nul = json_parse(c(charToRaw("[1"), as.raw(0), charToRaw("]"))),
  encode_object = json_encode(list(a = 1L, b = c(2.5, 3), c = list("x", TRUE, NULL),
                               d = structure(list(), names = character()))),
  encode_scalars = json_encode(list(TRUE, 2, -0, 2^53, "s\u00e9", latin1)),
  encode_null = json_encode(NULL),
  encode_deep = json_encode(nested(1023)),
  encode_na = json_encode(list(1, NA)),
  encode_nan = json_encode(c(1, NaN)),
  encode_inf = json_encode(Inf),
  encode_bytes = json_encode(bytes),
  encode_classed = json_encode(list(factor("a"))),
  encode_named_vector = json_encode(c(a = 1)),
  encode_attributes = json_encode(structure(list(a = 1), note = "x")),
  encode_duplicate = json_encode(list(a = 1, a = 2)),
  encode_na_key = json_encode(structure(list(1, 2), names = c("a", NA))),
  encode_bad_key = json_encode(structure(list(list(1)), names = bad_key)),
  encode_type = json_encode(list(1i)),
  encode_depth = json_encode(nested(1024)),
  encode_deep_refusal = json_encode(list(records = c(rep(list(list(id = 1L, tags = list("a"))), 50),
                                                     list(list(id = 2L, when = Sys.Date()))))),
  encode_native_key = json_encode(structure(list(1), names = "k\xe9")),
  ndjson_parse = ndjson_parse(c(a = '{"x":[1,"y"]}', b = "null")),
  ndjson_parse_refused = ndjson_parse(c("1", "[")),
  # More texts than a worker's task, so that workers load them.
  threads_list = ndjson_parse(rep(c('{"a":[1,"y"]}', '"s"', "2.5"), 120), threads = 2),
  threads_table = ndjson_parse(rep(c('{"a":1,"b":"x"}', '{"a":2.5,"c":[1]}'), 180),
                               as = "data.frame", threads = 2),
  threads_refused = ndjson_parse(c(rep("1", 600), '{"a":9007199254740993}'), threads = 2),
  ndjson_encode = ndjson_encode(list(list(x = 1L), NULL, "s")),
  ndjson_encode_refused = ndjson_encode(list(1, list(a = NA))),
  ndjson_read = ndjson_read(rawConnection(charToRaw('{"a":1}\r\n[2]\n"x"'))),
  ndjson_read_refused = ndjson_read(rawConnection(charToRaw('1\n\n2\n'))),
  parse_latin1_c1 = json_parse(latin1_c1),
  parse_same_shapes = json_parse('[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"nom":"c"}]'),
  file_round_trip = {
    json_write(list(a = list(1L, "x")), file.path(files, "d.json.xz"))
    json_read(file.path(files, "d.json.xz"))
  },
  records_round_trip = {
    ndjson_write(list(list(a = 1L), "b", NULL), file.path(files, "r.ndjson.bz2"))
    ndjson_read(file.path(files, "r.ndjson.bz2"), handler = function(chunk) NULL, chunk_size = 2)
  },
  file_truncated = ndjson_read(truncated_gz),
  file_refused_write = ndjson_write(list(1, NA), file.path(files, "w.ndjson.gz")),
  table_document = json_parse(paste0('[{"a":1,"b":"x","c":[1]},{"a":2.5,"c":null,"d":true},',
                                    '{"b":3,"d":false}]'), as = "data.frame"),
  table_declared = json_parse('[{"a":1,"b":"x","z":{}},{"a":2,"b":null}]', as = "data.frame",
                              columns = list(b = character(), a = double(), c = list())),
  table_refused = json_parse('[{"a":1},{"a":"x"}]', as = "data.frame", columns = list(a = integer())),
  table_big = json_parse('[{"a":1},{"a":9007199254740993},{"a":2.5}]', as = "data.frame",
                         bigint = "string"),
  table_each = ndjson_parse(c('{"a":1}', '{"a":[2]}', '{"b":"x"}'), as = "data.frame"),
  table_lines = ndjson_read(rawConnection(charToRaw('{"a":1}\n{"a":2.5,"b":[1]}\n')),
                            as = "data.frame", handler = function(df) NULL, chunk_size = 1),
  table_file = {
    ndjson_write(data.frame(a = 1:5, b = c("x", "y", NA, "z", "w")), file.path(files, "t.ndjson"))
    ndjson_read(file.path(files, "t.ndjson"), as = "data.frame", handler = function(df) NULL,
                chunk_size = 2)
  },
  array_streamed = {
    writeLines('[{"a":1,"b":[2]},\n "x", {"a":2.5}, null]', file.path(files, "a.json"))
    json_read(file.path(files, "a.json"), handler = function(chunk) NULL, chunk_size = 3)
  },
  array_streamed_table = {
    writeLines('[{"a":1},{"a":2.5,"b":"x"},{"c":[1]}]', file.path(files, "t.json"))
    json_read(file.path(files, "t.json"), as = "data.frame", handler = function(df) NULL, chunk_size = 2)
  },
  array_streamed_refused = {
    writeLines('[{"a":1},{"a":2} {"a":3}]', file.path(files, "r.json"))
    json_read(file.path(files, "r.json"), handler = function(x) NULL, chunk_size = 1)
  },
  table_encode = json_encode(data.frame(a = c(1, NA), b = c("x", NA), c = I(list(1:2, NULL)))),
  table_encode_lines = ndjson_encode(data.frame(a = 1:3, b = c(TRUE, NA, FALSE))),
  table_encode_refused = ndjson_encode(data.frame(a = c(1, 2, NaN))),
  encode_integer64 = json_encode(list(structure(c(1.5e-323, 0), class = "integer64"))),
  encode_pretty = json_encode(list(a = list(1L, "x"), b = NULL), pretty = TRUE),
  printed_parse = conditionMessage(tryCatch(json_parse("[1,\n x]"), error = identity)),
  printed_encode = conditionMessage(tryCatch(json_encode(list(a = factor("x"))), error = identity)),
  format = json_format('{"b":[1,2.5,"s\u00e9"],"a":{"c":null}}'),
  format_refused = json_format('{"a":1,"a":2}'),
  array_rows = ndjson_parse(c('[1,"a",true]', '[2,null,false]'), as = "data.frame",
                            columns = list(i = integer(), s = character(), b = logical())),
  array_rows_refused = ndjson_parse(c('[1,"a"]', "[2]"), as = "data.frame",
                                    columns = list(i = integer(), s = character())),
  encode_array_rows = ndjson_encode(data.frame(a = 1:2, b = c("x", NA)), rows = "arrays"),
  encode_opt_ins = json_encode(list(a = c(1, NA), d = as.Date("2024-01-31"), f = factor("x")),
                               na = "null", dates = "iso8601", factors = "labels"),
  array_skipped = {
    writeLines('[{"a":9007199254740993},{"a":1},{"a":2}]', file.path(files, "s.json"))
    json_read(file.path(files, "s.json"), handler = function(x) NULL, skip = 1, n_max = 1)
  },
  array_threads = {
    writeLines(paste0("[", paste(sprintf('{"a":%d}', 1:600), collapse = ","), "]"), file.path(files, "m.json"))
    json_read(file.path(files, "m.json"), as = "data.frame", handler = function(x) NULL, threads = 2)
  },
  array_at_threads = {
    writeLines(paste0('{"m":[0],"f":[', paste(sprintf('{"a":%d}', 1:300), collapse = ","), '],"z":tru}'),
               file.path(files, "p.json"))
    json_read(file.path(files, "p.json"), at = "/f", handler = function(x) NULL, chunk_size = 100, threads = 2)
  },
  array_rows_threads = ndjson_parse(sprintf('[%d,"s%d"]', 1:600, 1:600), as = "data.frame",
                                    columns = list(i = integer(), s = character()), threads = 2)
)

failures <- 0L
for (name in names(calls)) {
  expected <- outcome(eval(calls[[name]]))
  gctorture(TRUE)
  got <- outcome(eval(calls[[name]]))
  gctorture(FALSE)
  same <- identical(got, expected)
  cat(sprintf("%-20s %s\n", name, if (same) "ok" else "DIFFERENT"))
  if (!same) failures <- failures + 1L
}
cat(sprintf("gctorture: %d passed, %d failed\n", length(calls) - failures, failures))
quit(status = if (failures) 1L else 0L)
