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
nested <- function(n, x = list()) {
  for (i in seq_len(n)) x <- list(x)
  x
}

calls <- alist(
  version = jansson_version(),
  parse_object = parse_json('{"a":[1,2.5,"s\u00e9",true,false,null],"b":{},"":{"c":[]}}'),
  parse_numbers = parse_json("[2147483647,-2147483648,9007199254740992,1e300,-0]"),
  parse_raw = parse_json(charToRaw('{"k":["v",{"w":1}]}')),
  parse_latin1 = parse_json(latin1),
  parse_scalar = parse_json('"x"'),
  parse_null = parse_json("null"),
  parse_deep = parse_json(paste0(strrep("[", 1024), strrep("]", 1024))),
  parse_bad_type = parse_json(1),
  parse_na = parse_json(NA_character_),
  parse_bytes = parse_json(bytes),
  parse_syntax = parse_json("[1,"),
  parse_duplicate = parse_json('{"a":1,"a":2}'),
  parse_overflow = parse_json("1e400"),
  parse_too_big = parse_json(strrep("9", 30)),
  parse_precision = parse_json('{"a/b":[0,{"m~n":9007199254740993}]}'),
  parse_depth = parse_json(paste0(strrep("[", 1025), strrep("]", 1025))),
  parse_nul = parse_json(c(charToRaw("[1"), as.raw(0), charToRaw("]"))),
  encode_object = to_json(list(a = 1L, b = c(2.5, 3), c = list("x", TRUE, NULL),
                               d = structure(list(), names = character()))),
  encode_scalars = to_json(list(TRUE, 2, -0, 2^53, "s\u00e9", latin1)),
  encode_null = to_json(NULL),
  encode_deep = to_json(nested(1023)),
  encode_na = to_json(list(1, NA)),
  encode_nan = to_json(c(1, NaN)),
  encode_inf = to_json(Inf),
  encode_bytes = to_json(bytes),
  encode_classed = to_json(list(factor("a"))),
  encode_named_vector = to_json(c(a = 1)),
  encode_attributes = to_json(structure(list(a = 1), note = "x")),
  encode_duplicate = to_json(list(a = 1, a = 2)),
  encode_na_key = to_json(structure(list(1, 2), names = c("a", NA))),
  encode_bad_key = to_json(structure(list(list(1)), names = bad_key)),
  encode_type = to_json(list(1i)),
  encode_depth = to_json(nested(1024))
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
