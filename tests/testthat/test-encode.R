test_that("R values map to compact JSON text", {
  latin1 <- iconv("\u00e9", "UTF-8", "latin1")
  Encoding(latin1) <- "latin1"
  cases <- list(
    list(NULL, "null"),
    list(TRUE, "true"),
    list(FALSE, "false"),
    list(1L, "1"),
    list(-2147483647L, "-2147483647"),
    list("a", '"a"'),
    list(c(1L, 2L), "[1,2]"),
    list(c(TRUE, FALSE), "[true,false]"),
    list(c("a", "b"), '["a","b"]'),
    list(c(0.5, 2), "[0.5,2]"),
    list(list(1L), "[1]"),
    list(list(NULL), "[null]"),
    list(list(a = NULL), '{"a":null}'),
    list(integer(), "[]"),
    list(character(), "[]"),
    list(logical(), "[]"),
    list(double(), "[]"),
    list(list(), "[]"),
    list(structure(list(), names = character()), "{}"),
    list(list(1L, "a", TRUE), '[1,"a",true]'),
    list(list(a = 1L, b = list(c = 2L)), '{"a":1,"b":{"c":2}}'),
    list(list(a = 1L, b = c(1L, 2L)), '{"a":1,"b":[1,2]}'),
    list(list(b = 1L, a = 2L), '{"b":1,"a":2}'),
    list(structure(list(1L, 2L), names = c("", "x")), '{"":1,"x":2}'),
    list(list(list(), structure(list(), names = character())), "[[],{}]"),
    list(list(`a b` = list(`"q"` = "\\")), '{"a b":{"\\"q\\"":"\\\\"}}'),
    # Strings: "/" as it is, non-ASCII as UTF-8 bytes, control characters
    # as short escapes where JSON has them and \u00XX otherwise.
    list("a/b", '"a/b"'),
    list("\u00e9\u20ac", "\"\u00e9\u20ac\""),
    list(latin1, "\"\u00e9\""),
    list("\b\t\n\f\r\x01\x1f", '"\\b\\t\\n\\f\\r\\u0001\\u001F"'),
    list(structure(list(1L), names = "\u00e9"), "{\"\u00e9\":1}"),
    # Text made mostly of escapes is longer than its bytes foretell.
    list(strrep("\x01", 2000), paste0('"', strrep("\\u0001", 2000), '"')),
    list(structure(list(1L), names = strrep("\n", 1000)), paste0('{"', strrep("\\n", 1000), '":1}'))
  )
  for (case in cases) {
    text <- json_encode(case[[1]])
    expect_identical(text, case[[2]], info = case[[2]])
    expect_identical(Encoding(text), if (validUTF8(text) && grepl("[^ -~]", text)) "UTF-8" else "unknown",
                     info = case[[2]])
  }
  expect_identical(charToRaw(json_encode("\u00e9")), as.raw(c(0x22, 0xc3, 0xa9, 0x22)))
})

test_that("integral doubles within 2^53 are written as integers, the rest as reals", {
  cases <- list(
    list(2, "integer"),
    list(0, "integer"),
    list(-3, "integer"),
    list(2^53, "integer"),
    list(-2^53, "integer"),
    list(2^31, "integer"),
    list(2.5, "real"),
    list(-0, "real"),
    list(2^53 + 2, "real"),
    list(-2^53 - 2, "real"),
    list(1e300, "real"),
    list(0.1, "real"),
    list(1 / 3, "real"),
    list(5e-324, "real"),
    list(.Machine$double.xmax, "real")
  )
  for (case in cases) {
    x <- case[[1]]
    text <- json_encode(x)
    kind <- if (grepl("^-?[0-9]+$", text)) "integer" else "real"
    expect_identical(kind, case[[2]], info = text)
    # Every double reads back as the same number, the sign of zero included.
    back <- as.double(json_parse(text))
    expect_identical(back, x, info = text)
    expect_identical(1 / back, 1 / x, info = text)
  }
  expect_identical(json_encode(2), "2")
  expect_identical(json_encode(-2^53), "-9007199254740992")
})

test_that("values JSON cannot carry exactly are refused", {
  bytes <- "\u00e9"
  Encoding(bytes) <- "bytes"
  bad_utf8 <- "a\xff"
  Encoding(bad_utf8) <- "UTF-8"
  na <- "cannot encode NA in JSON"
  cases <- list(
    list(NA, na),
    list(NA_integer_, na),
    list(NA_real_, na),
    list(NA_character_, na),
    list(c(1, NA), na),
    list(list(1, NA), na),
    list(NaN, "cannot encode NaN in JSON"),
    list(Inf, "cannot encode a non-finite number in JSON"),
    list(-Inf, "cannot encode a non-finite number in JSON"),
    list(bytes, "cannot encode a \"bytes\"-encoded string in JSON"),
    list(bad_utf8, "cannot encode invalid UTF-8 in a JSON string"),
    list(c(a = 1), "cannot encode a named atomic vector (use a named list for an object)"),
    list(c(a = 1, b = 2), "cannot encode a named atomic vector (use a named list for an object)"),
    list(matrix(1:4, 2), "cannot encode an atomic vector with attributes"),
    list(structure("x", note = "y"), "cannot encode an atomic vector with attributes"),
    list(factor("x"), "cannot encode a classed object in JSON"),
    list(Sys.Date(), "cannot encode a classed object in JSON"),
    list(structure(list(), class = "thing"), "cannot encode a classed object in JSON"),
    list(list(a = factor("x")), "cannot encode a classed object in JSON"),
    list(structure(list(1), note = 1), "cannot encode a list with attributes other than names"),
    list(structure(list(a = 1), note = 1), "cannot encode a list with attributes other than names"),
    list(structure(list(a = 1), dim = 1L), "cannot encode a list with attributes other than names"),
    list(1i, "cannot encode value of type complex in JSON"),
    list(as.raw(1), "cannot encode value of type raw in JSON"),
    list(new.env(), "cannot encode value of type environment in JSON"),
    list(function(x) x, "cannot encode value of type closure in JSON"),
    list(quote(a), "cannot encode value of type symbol in JSON"),
    list(list(sum), "cannot encode value of type builtin in JSON")
  )
  for (case in cases) {
    expect_encode_failure(case[[1]], case[[2]], info = case[[2]])
  }
})

test_that("the plain routine refuses every classed object, where the writers take tables and integer64", {
  plain <- function(x) .Call(kestle:::ks_encode, x)
  cases <- list(
    table = data.frame(a = 1),
    inside = list(rows = data.frame(a = 1)),
    factor = factor("x"))
  if (requireNamespace("bit64", quietly = TRUE)) cases$integer64 <- bit64::as.integer64(1)
  for (name in names(cases)) {
    err <- expect_condition_of(plain(cases[[name]]), "kestle_encode_error")
    expect_identical(err$message, "cannot encode a classed object in JSON", info = name)
  }
  expect_identical(json_encode(cases$inside), '{"rows":[{"a":1}]}')
  if (!is.null(cases$integer64)) expect_identical(json_encode(cases$integer64), "1")
})

test_that("object keys must be present, text and unique", {
  bytes_key <- "\u00e9"
  Encoding(bytes_key) <- "bytes"
  bad_key <- "k\xff"
  Encoding(bad_key) <- "UTF-8"
  long <- strrep("k", 300)
  cut_inside <- paste0(strrep("k", 199), "\u00e9")
  named <- function(...) {
    values <- list(...)
    structure(values[-1], names = values[[1]])
  }
  cases <- list(
    list(list(a = 1, a = 2), 'duplicate object key: "a"'),
    list(named(c("", ""), 1, 2), 'duplicate object key: ""'),
    list(named(c("\u00e9", "\u00e9"), 1, 2), "duplicate object key: \"\u00e9\""),
    # At most 200 bytes of the key, never half of a character.
    list(named(c(long, long), 1, 2), sprintf('duplicate object key: "%s"', strrep("k", 200))),
    list(named(c(cut_inside, cut_inside), 1, 2),
         sprintf('duplicate object key: "%s"', strrep("k", 199))),
    list(named(c("a", NA), 1, 2), "cannot encode an object key that is NA"),
    list(named(bytes_key, 1), "cannot encode a \"bytes\"-encoded object key"),
    # The library refuses the key when the member is attached: a container
    # is attached before its elements, a scalar after its own checks.
    list(named(bad_key, list(NA)), "cannot add object member (object key is not valid UTF-8?)"),
    list(named(bad_key, 1), "cannot add object member (object key is not valid UTF-8?)"),
    list(named(bad_key, NA), "cannot encode NA in JSON")
  )
  for (case in cases) {
    err <- expect_encode_failure(case[[1]], case[[2]], info = case[[2]])
    expect_true(validUTF8(err$message), info = case[[2]])
  }
})

test_that("nesting is limited to 1024 containers", {
  # nested_lists(n) is n lists around an empty one.
  expect_identical(json_encode(nested_lists(1023)),
                   paste0(strrep("[", 1024), strrep("]", 1024)))
  expect_identical(json_encode(nested_lists(1023, structure(list(), names = character()))),
                   paste0(strrep("[", 1023), "{}", strrep("]", 1023)))
  # Inside 1024 lists only values that are not containers remain.
  accepted <- list(NULL = NULL, scalar = 1, string = "s")
  for (name in names(accepted)) {
    text <- json_encode(nested_lists(1024, accepted[[name]]))
    expect_identical(nchar(text), 2048L + nchar(json_encode(accepted[[name]])), info = name)
  }
  depth <- "nesting depth exceeds 1024"
  refused <- list(
    list(nested_lists(1024), depth),
    list(nested_lists(1024, c(1, 2)), depth),
    list(nested_lists(1024, integer()), depth),
    list(nested_lists(1024, list(a = 1)), depth),
    # Lists test the depth before their attributes, atomic vectors after.
    list(nested_lists(1024, structure(list(), note = 1)), depth),
    list(nested_lists(1024, c(a = 1, b = 2)),
         "cannot encode a named atomic vector (use a named list for an object)")
  )
  for (case in refused) {
    expect_encode_failure(case[[1]], case[[2]])
  }
})

test_that("the names of a list decide between array and object, whatever else it holds", {
  x <- list(1L, 2L)
  names(x) <- c("a", "b")
  expect_identical(json_encode(x), '{"a":1,"b":2}')
  names(x) <- NULL
  expect_identical(json_encode(x), "[1,2]")
  # attributes() is taken from base R, not from whatever a user defines.
  local({
    attributes <- function(x) list(names = NULL)
    expect_encode_failure(structure(list(a = 1), note = 1),
                          "cannot encode a list with attributes other than names")
  })
})

test_that("records whose text lands on the write buffer's bounds come out whole", {
  # Texts of exactly these sizes (a string's text is its length plus two
  # quotes): around the first buffer (64 KiB), around its room after a first
  # record, and around the size it grows to. Overruns show under the
  # sanitizers (make sanitize runs this suite).
  sized <- function(n) strrep("s", n - 2)
  first <- 65536
  cases <- list(
    alone = lapply(first + (-2:1), function(n) list(sized(n))),
    after_one = lapply(first - 11 + (-1:1), function(n) list(sized(10), sized(n))),
    after_growth = lapply(2 * first - 70001 + (-1:1), function(n) list(sized(70000), sized(n))),
    beyond_double = list(list(sized(4 * first)), list(sized(10), sized(4 * first - 11)))
  )
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (group in names(cases)) {
    for (records in cases[[group]]) {
      texts <- vapply(records, json_encode, "")
      info <- paste(group, paste(nchar(texts), collapse = "+"))
      expect_identical(ndjson_encode(records), texts, info = info)
      ndjson_write(records, path)
      expect_identical(readBin(path, "raw", 1e7), charToRaw(paste0(texts, "\n", collapse = "")),
                       info = info)
    }
  }
})

test_that("I() keeps an atomic vector an array in the writers, and the plain routine refuses it", {
  # Each type at lengths 0, 1 and 2, with its text written by hand.
  cases <- list(
    list(logical(), "[]"), list(TRUE, "[true]"), list(c(TRUE, FALSE), "[true,false]"),
    list(integer(), "[]"), list(7L, "[7]"), list(c(7L, -1L), "[7,-1]"),
    list(double(), "[]"), list(0.5, "[0.5]"), list(c(0.5, 0.25), "[0.5,0.25]"),
    list(character(), "[]"), list("admin", '["admin"]'), list(c("admin", "b\u00e9ta"), '["admin","b\u00e9ta"]')
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    big <- bit64::as.integer64("9007199254740993")
    cases <- c(cases, list(list(big[0], "[]"), list(big, "[9007199254740993]"),
                           list(c(big, big), "[9007199254740993,9007199254740993]")))
  }
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  for (case in cases) {
    x <- I(case[[1]])
    want <- case[[2]]
    expect_identical(json_encode(x), want, info = want)
    expect_identical(json_encode(list(tags = x, n = 1L)), sprintf('{"tags":%s,"n":1}', want), info = want)
    expect_identical(json_encode(list(list(x))), sprintf("[[%s]]", want), info = want)
    json_write(list(tags = x), path)
    expect_identical(readLines(path), sprintf('{"tags":%s}', want), info = want)
    # In a list column, each cell is its own value; 600 records, so that
    # two threads share them.
    df <- data.frame(id = 1:2)
    df$tags <- I(list(x, x))
    expect_identical(json_encode(df), sprintf('[{"id":1,"tags":%s},{"id":2,"tags":%s}]', want, want))
    records <- rep(list(list(tags = x)), 600)
    for (th in 1:2) {
      expect_identical(ndjson_encode(records, threads = th), rep(sprintf('{"tags":%s}', want), 600), info = th)
      ndjson_write(records, path, threads = th)
      expect_identical(readLines(path), rep(sprintf('{"tags":%s}', want), 600), info = th)
    }
    # The plain routine keeps refusing every classed object.
    e <- tryCatch(.Call(kestle:::ks_encode, x), kestle_encode_error = identity)
    expect_identical(e$message, "cannot encode a classed object in JSON")
    expect_true("AsIs" %in% e$value_class)
  }
  # A column under I() is the column without it; a list one stays a list column.
  df <- data.frame(s = I(c("a", "b")))
  df$l <- I(list(1, list(k = TRUE)))
  for (th in 1:2) {
    expect_identical(json_encode(df, threads = th), '[{"s":"a","l":1},{"s":"b","l":{"k":true}}]')
    expect_identical(ndjson_encode(df, threads = th, rows = "arrays"), c('["a",1]', '["b",{"k":true}]'))
  }
  expect_identical(json_encode(list(df)), '[[{"s":"a","l":1},{"s":"b","l":{"k":true}}]]')
  # Anything else is judged as the value without the class.
  expect_identical(json_encode(I(list(a = 1, b = "x"))), '{"a":1,"b":"x"}')
  expect_identical(json_encode(I(list())), "[]")
  judged <- list(
    list(I(factor("a")), "cannot encode a classed object in JSON", "factor"),
    list(I(c(a = 1)), "cannot encode a named atomic vector (use a named list for an object)", NULL),
    list(I(NA), "cannot encode NA in JSON", NULL),
    list(I(c(1, Inf)), "cannot encode a non-finite number in JSON", NULL)
  )
  for (case in judged) {
    e <- tryCatch(json_encode(list(v = case[[1]])), kestle_encode_error = identity)
    expect_identical(e$message, case[[2]])
    expect_identical(e$value_class, case[[3]])
    if (!is.null(case[[3]])) {
      df <- data.frame(id = 1)
      df$v <- case[[1]]
      e <- tryCatch(json_encode(df), kestle_encode_error = identity)
      expect_identical(e[c("message", "path", "value_class")],
                       list(message = case[[2]], path = "/0/v", value_class = case[[3]]))
    }
  }
  # The writers' opt-ins keep the array.
  day <- I(as.Date("2024-01-31"))
  expect_identical(json_encode(list(d = day), dates = "iso8601"), '{"d":["2024-01-31"]}')
  expect_identical(json_encode(list(f = I(factor("a"))), factors = "labels"), '{"f":["a"]}')
  expect_identical(json_encode(list(v = I(NA)), na = "null"), '{"v":[null]}')
  expect_identical(json_encode(list(v = I(c(NA, 2L))), na = "null"), '{"v":[null,2]}')
})
