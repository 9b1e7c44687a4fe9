test_that("JSON values map to R values, one form for each type", {
  e_acute <- "\u00e9"
  cases <- list(
    list("1", 1L),
    list("-0", 0L),
    list("1.0", 1),
    list("1e2", 100),
    list("-2.5e-3", -0.0025),
    list("0.1", 0.1),
    list("true", TRUE),
    list("false", FALSE),
    list("null", NULL),
    list('"a"', "a"),
    list('""', ""),
    list('"\\u00e9\\ud83d\\ude00"', "\u00e9\U0001F600"),
    list("[]", list()),
    list("{}", structure(list(), names = character())),
    list("[1,2,3]", list(1L, 2L, 3L)),
    list("[1,1.5,null,true]", list(1L, 1.5, NULL, TRUE)),
    list("[[],{}]", list(list(), structure(list(), names = character()))),
    list('{"b":1,"a":2}', list(b = 1L, a = 2L)),
    list('{"":1,"x":""}', structure(list(1L, ""), names = c("", "x"))),
    list('{"a":{"a":1}}', list(a = list(a = 1L))),
    list('{"a":1,"A":2}', list(a = 1L, A = 2L)),
    list(" \n\t[1]\r\n ", list(1L)),
    # Integer boundaries: R's integers stop at -2147483647 (the next one is
    # NA); doubles hold every integer up to 2^53 exactly.
    list("2147483647", 2147483647L),
    list("-2147483647", -2147483647L),
    list("-2147483648", -2147483648),
    list("2147483648", 2147483648),
    list("9007199254740992", 2^53),
    list("-9007199254740992", -2^53),
    list("[9007199254740991]", list(2^53 - 1))
  )
  for (case in cases) {
    expect_identical(json_parse(case[[1]]), case[[2]], info = case[[1]])
  }
  expect_false(identical(json_parse("[]"), json_parse("{}")))
})

test_that("objects of one shape reuse their names' strings only while every key matches", {
  # Each pair has the same number of keys and the same first key's length and
  # first byte, so that the second object is compared with the first's names.
  cases <- list(
    list('[{"ab":1,"c":2},{"ab":3,"d":4}]', list(list(ab = 1L, c = 2L), list(ab = 3L, d = 4L))),
    list('[{"ab":1,"c":2},{"ax":3,"c":4}]', list(list(ab = 1L, c = 2L), list(ax = 3L, c = 4L))),
    list('[{"a":1,"bc":2},{"a":3,"b":4}]', list(list(a = 1L, bc = 2L), list(a = 3L, b = 4L))),
    list('[{"a":1,"b":2},{"a":3,"bc":4}]', list(list(a = 1L, b = 2L), list(a = 3L, bc = 4L))),
    list('[{"\u00e9":1},{"\u00e8":2}]',
         list(structure(list(1L), names = "\u00e9"), structure(list(2L), names = "\u00e8"))),
    # The inner objects take the outer object's place among the shapes
    # while it is still being converted.
    list('[{"a":{"a":1,"b":2},"b":3},{"a":{"a":4,"c":5},"c":6}]',
         list(list(a = list(a = 1L, b = 2L), b = 3L), list(a = list(a = 4L, c = 5L), c = 6L)))
  )
  for (case in cases) {
    expect_identical(json_parse(case[[1]]), case[[2]], info = case[[1]])
  }

  x <- json_parse('[{"a":1,"b":2},{"a":3,"b":4}]')
  names(x[[1]])[2] <- "z"
  attr(x[[2]], "names")[1] <- "y"
  expect_identical(lapply(x, names), list(c("a", "z"), c("y", "b")))
  expect_identical(names(json_parse('{"a":1,"b":2}')), c("a", "b"))
})

test_that("renaming one object in place never renames another", {
  skip_if_not_installed("data.table")
  text <- '{"users":[{"id":1,"name":"ann"}],"groups":[{"id":7,"name":"admins"}]}'
  line <- '{"id":1,"name":"ann"}'
  # Each reader, and each way that data.table's setnames() gets a list that
  # it renames in place.
  readers <- list(
    json_parse = function() {
      x <- json_parse(text)
      list(x$users[[1]], x$groups[[1]])
    },
    ndjson_parse = function() ndjson_parse(c(line, line)),
    ndjson_read = function() {
      path <- tempfile(fileext = ".ndjson")
      on.exit(unlink(path))
      writeLines(c(line, line), path)
      ndjson_read(path)
    }
  )
  routes <- list(
    setDF = function(u) data.table::setDF(u),
    list2DF = function(u) list2DF(u),
    class = function(u) {
      class(u) <- "data.frame"
      u
    }
  )
  for (reader in names(readers)) {
    for (route in names(routes)) {
      pair <- readers[[reader]]()
      u <- routes[[route]](pair[[1]])
      data.table::setnames(u, "name", "user_name")
      expect_identical(names(pair[[2]]), c("id", "name"), info = paste(reader, route))
    }
  }
})

test_that("text from JSON is marked as UTF-8 and keeps its bytes", {
  x <- json_parse('{"cl\u00e9":"\u00e7a","\u0436":["\u20ac"],"ascii":"plain"}')
  expect_identical(names(x), c("cl\u00e9", "\u0436", "ascii"))
  expect_identical(Encoding(names(x)), c("UTF-8", "UTF-8", "unknown"))
  expect_identical(Encoding(c(x[[1]], x[[2]][[1]], x[[3]])), c("UTF-8", "UTF-8", "unknown"))
  expect_identical(charToRaw(x[[2]][[1]]), as.raw(c(0xe2, 0x82, 0xac)))
})

test_that("input is taken as raw bytes or a single string in any declared encoding", {
  latin1 <- iconv("\"\u00e9\"", "UTF-8", "latin1")
  Encoding(latin1) <- "latin1"
  native <- "[1]"
  inputs <- list(
    raw = list(charToRaw('{"k":[1]}'), list(k = list(1L))),
    utf8 = list(enc2utf8("\"\u00e9\""), "\u00e9"),
    latin1 = list(latin1, "\u00e9"),
    native = list(native, list(1L)),
    named = list(c(a = "1"), 1L),
    with_dim = list(matrix("2"), 2L)
  )
  for (name in names(inputs)) {
    expect_identical(json_parse(inputs[[name]][[1]]), inputs[[name]][[2]], info = name)
  }
  expect_identical(Encoding(json_parse(latin1)), "UTF-8")
})

test_that("input that is not one string or a raw vector is refused", {
  # Valid JSON in UTF-8, refused for its mark alone. (R never marks an
  # ASCII string as bytes, so the text holds a non-ASCII character.)
  bytes <- "[\"\u00e9\"]"
  Encoding(bytes) <- "bytes"
  shape <- "input must be a length-1 character vector or a raw vector"
  cases <- list(
    number = list(42, shape),
    null = list(NULL, shape),
    list = list(list("1"), shape),
    empty_character = list(character(), shape),
    two_strings = list(c("1", "2"), shape),
    factor = list(factor("1"), shape),
    na = list(NA_character_, "input is NA"),
    bytes = list(bytes, "input has \"bytes\" encoding and cannot be translated to UTF-8")
  )
  for (name in names(cases)) {
    expect_parse_failure(cases[[name]][[1]],
      list(code = "invalid_input", message = cases[[name]][[2]]), info = name)
  }
})

test_that("load failures carry the library's message, place and code", {
  d30 <- strrep("1234567890", 3)
  cases <- list(
    list("", code = "premature_end_of_input", line = 1, column = 0, position = 0),
    list("   ", code = "premature_end_of_input", line = 1, column = 3, position = 3),
    list(raw(0), code = "premature_end_of_input", line = 1, column = 0, position = 0),
    list('["a', code = "premature_end_of_input", line = 1, column = 3, position = 3),
    list("1 2", code = "end_of_input_expected", line = 1, column = 3, position = 3,
         message = "end of file expected near '2'"),
    list("[1]]", code = "end_of_input_expected", line = 1, column = 4, position = 4),
    list("[1,\n 2,\n x]", code = "invalid_syntax", line = 3, column = 2, position = 10,
         message = "invalid token near 'x'"),
    list('{"a":1,"a":2}', code = "duplicate_key", line = 1, column = 10, position = 10),
    list('{"a":{"b":1,"b":1}}', code = "duplicate_key", line = 1, column = 15, position = 15),
    list('["\\u0000"]', code = "null_character", line = 1, column = 9, position = 9),
    list('{"\\u0000":1}', code = "null_byte_in_key", line = 1, column = 9, position = 9),
    list(as.raw(c(0x22, 0x61, 0xff, 0x22)), code = "invalid_utf8", line = 1, column = 2,
         position = 2, message = "unable to decode byte 0xff near '\"a'"),
    list('"\\ud800"', code = "invalid_syntax", line = 1, column = 8, position = 8),
    # An integer too large for the library is refused for precision, like
    # one beyond 2^53; a real too large for a double is an overflow.
    list(d30, code = "integer_precision", line = 1, column = 30, position = 30,
         message = "too big integer"),
    list(paste0("[-", d30, "]"), code = "integer_precision", line = 1, column = 32,
         position = 32, message = "too big negative integer"),
    list("1e400", code = "numeric_overflow", line = 1, column = 5, position = 5,
         message = "real number overflow near '1e400'"),
    list("[1.5E999]", code = "numeric_overflow", line = 1, column = 8, position = 8),
    list("1E400", code = "numeric_overflow", line = 1, column = 5, position = 5),
    list("-1.0e400", code = "numeric_overflow", line = 1, column = 8, position = 8),
    # The literal is read over every adjacent number character, so the real
    # that follows the failing integer here makes it an overflow.
    list(paste0(d30, "-1e5"), code = "numeric_overflow", line = 1, column = 30,
         position = 30, message = "too big integer")
  )
  for (case in cases) {
    expect_parse_failure(case[[1]], case[-1], info = deparse(case[[1]])[1])
  }
})

test_that("integers beyond 2^53 are refused with the JSON Pointer of their place", {
  big <- "9007199254740993"
  message <- function(value, path) {
    sprintf(
      "integer %s at \"%s\" is outside the safe range for an R double (magnitude above 2^53)",
      value, path
    )
  }
  cases <- list(
    list(big, ""),
    list(paste0("-", big), "", value = paste0("-", big)),
    list("9223372036854775807", "", value = "9223372036854775807"),
    list(sprintf("[0,[0,%s]]", big), "/1/1"),
    list(sprintf('{"a/b":{"m~n":[%s]}}', big), "/a~1b/m~0n/0"),
    list(sprintf('{"":%s}', big), "/"),
    list(sprintf('{"":{"":%s}}', big), "//"),
    list(sprintf('{"\u00e9 \\"q\\"":[1,2,{"x":%s}]}', big), "/\u00e9 \"q\"/2/x"),
    # Every "~" and "/" takes two bytes in the pointer.
    list(sprintf('{"%s":[%s]}', strrep("~/", 300), big), paste0("/", strrep("~0~1", 300), "/0"))
  )
  for (case in cases) {
    value <- if (is.null(case$value)) big else case$value
    # The message holds at most 255 bytes; the path is whole.
    err <- expect_parse_failure(case[[1]], list(
      code = "integer_precision", path = case[[2]],
      message = substr(message(value, case[[2]]), 1, 255)
    ), info = substr(case[[1]], 1, 80))
    expect_identical(Encoding(err$path), if (grepl("\u00e9", case[[2]])) "UTF-8" else "unknown")
  }
})

test_that("a message cut at its buffer ends between characters; the path stays whole", {
  key <- strrep("\u00e9", 120)
  err <- expect_parse_failure(sprintf('{"%s":9007199254740993}', key),
    list(code = "integer_precision", path = paste0("/", key)))
  full <- sprintf(
    "integer 9007199254740993 at \"/%s\" is outside the safe range for an R double (magnitude above 2^53)",
    key
  )
  expect_true(validUTF8(err$message))
  expect_identical(Encoding(err$message), "UTF-8")
  expect_true(startsWith(full, err$message))
  # 255 bytes fit; the last character would have straddled the cut.
  expect_identical(nchar(err$message, type = "bytes"), 254L)
})

test_that("the library's message keeps no part of a character it quotes", {
  # After a backslash the library quotes only the first byte of the next
  # character; the condition drops that byte.
  cases <- list(
    list(c(charToRaw('["\\'), charToRaw("\U0001F300"), charToRaw('"]')),
         "invalid escape near '\"\\'"),
    list(c(charToRaw('["\\'), charToRaw("\u00e9"), charToRaw('"]')),
         "invalid escape near '\"\\'")
  )
  for (case in cases) {
    err <- expect_parse_failure(case[[1]], list(code = "invalid_syntax", line = 1, column = 4,
                                                position = 4, message = case[[2]]))
    expect_true(validUTF8(err$message))
  }
})

test_that("nesting is limited to 1024 containers", {
  arrays <- function(n) paste0(strrep("[", n), strrep("]", n))
  objects <- function(n) paste0(strrep('{"a":', n - 1), "{}", strrep("}", n - 1))

  expect_identical(list_depth(json_parse(arrays(1024))), 1024L)
  expect_identical(list_depth(json_parse(paste0(strrep("[", 1024), "1", strrep("]", 1024)))),
                   1024L)
  expect_identical(list_depth(json_parse(objects(1024))), 1024L)
  depth <- list(code = "depth_limit", message = "nesting depth exceeds 1024")
  for (json in c(arrays(1025), arrays(2048), objects(1025))) {
    expect_parse_failure(json, depth, info = nchar(json))
  }
  # Beyond 2048 the library itself stops, before any conversion: the same
  # code, with the library's text and place.
  err <- expect_parse_failure(arrays(2049), list(code = "depth_limit", line = 1,
                                                 column = 2049, position = 2049))
  expect_match(err$message, "^maximum parsing depth reached")
  err <- expect_condition_of(json_parse(strrep("[", 1e6)), "kestle_parse_error")
  expect_identical(err$code, "depth_limit")
})

test_that("a raw NUL byte is refused even where the library would stop at it", {
  with_nul <- function(before, after = "") {
    c(charToRaw(before), as.raw(0), if (nzchar(after)) charToRaw(after))
  }
  cases <- list(
    list(with_nul("123"), 3L),
    list(with_nul("[1", "]"), 2L),
    list(with_nul('{"a":true', "}"), 9L),
    list(with_nul("null"), 4L)
  )
  for (case in cases) {
    expect_parse_failure(case[[1]], list(
      code = "null_character", message = "input contains a NUL byte", position = case[[2]]
    ), info = rawToChar(case[[1]][case[[1]] != 0]))
  }
  # Where the library refuses the text itself, its own condition stands.
  err <- expect_condition_of(json_parse(with_nul('["a', '"]')), "kestle_parse_error")
  expect_false(identical(err$message, "input contains a NUL byte"))
})

test_that("the conditions of both directions are told apart by class", {
  parse_err <- expect_condition_of(json_parse("["), "kestle_parse_error")
  encode_err <- expect_condition_of(json_encode(NA), "kestle_encode_error")
  expect_s3_class(parse_err, c("kestle_parse_error", "kestle_error", "error", "condition"),
                  exact = TRUE)
  expect_s3_class(encode_err, c("kestle_encode_error", "kestle_error", "error", "condition"),
                  exact = TRUE)
  caught <- tryCatch(
    tryCatch(json_encode(NA), kestle_parse_error = function(e) "parse handler"),
    kestle_error = function(e) "kestle handler"
  )
  expect_identical(caught, "kestle handler")
  # R reports no call for either.
  expect_null(conditionCall(parse_err))
  expect_null(conditionCall(encode_err))
})

test_that("a text read whole gives the values its part read through a pointer gives", {
  # Read whole on one thread, a text is converted from its tree as the tree
  # is released; a part named by a pointer is converted from a tape.
  named <- function(...) structure(list(...), names = character(0))
  cases <- list(
    list('{"id":7,"name":"a","tags":["x","y"],"score":0.5}',
         list(id = 7L, name = "a", tags = list("x", "y"), score = 0.5)),
    # Reals R's own parser reads exactly, also under memcheck, which has no
    # 80-bit long double.
    list('[true,false,null,1,-2147483647,2147483648,-9007199254740992,3.5e15,"s",""]',
         list(TRUE, FALSE, NULL, 1L, -2147483647L, 2147483648, -9007199254740992, 3.5e15, "s", "")),
    list('[{"a":1,"b":[{"a":2,"b":[]}]},{"a":3,"b":{}},{"b":4,"a":5}]',
         list(list(a = 1L, b = list(list(a = 2L, b = list()))), list(a = 3L, b = named()),
              list(b = 4L, a = 5L))),
    list('[[[]],[[1,[2,[3]]]],{"":{"":null}}]',
         list(list(list()), list(list(1L, list(2L, list(3L)))),
              structure(list(structure(list(NULL), names = "")), names = ""))),
    list('{"\\u00e9":"\\u00fc\\u20ac","k":["\\u00e9","\\u00e9"]}',
         structure(list("\u00fc\u20ac", list("\u00e9", "\u00e9")), names = c("\u00e9", "k")))
  )
  for (case in cases) {
    text <- case[[1]]
    expect_identical(.Call(kestle:::ks_parse, text), case[[2]], info = text)
    expect_identical(json_parse(charToRaw(text), threads = 1L), case[[2]], info = text)
    expect_identical(json_parse(paste0('{"v":', text, "}"), at = "/v"), case[[2]], info = text)
  }
})

test_that("a refusal inside a text read whole names the place a pointer's read names", {
  text <- '{"z":0,"a":[1,{"y":2,"b":[9007199254740993]}]}'
  for (read in list(function() .Call(kestle:::ks_parse, text),
                    function() json_parse(text),
                    function() json_parse(paste0("[", text, "]"), at = "/0"))) {
    err <- expect_condition_of(read(), "kestle_parse_error")
    expect_identical(err$code, "integer_precision")
    expect_match(err$path, "/a/1/b/0$")
  }
  expect_identical(json_parse(text, bigint = "string"),
                   list(z = 0L, a = list(1L, list(y = 2L, b = list("9007199254740993")))))
})

test_that("repeated short strings come back right in texts of every size", {
  # The table that keeps strings for reuse is as large as the text calls for.
  for (n in c(1, 3, 40, 500, 20000)) {
    values <- sprintf("s%d", seq_len(n) %% 37)
    text <- paste0("[", paste0('"', values, '"', collapse = ","), "]")
    expect_identical(.Call(kestle:::ks_parse, text), as.list(values), info = n)
    expect_identical(json_parse(text), as.list(values), info = n)
  }
})

test_that("a text large enough to be split is read on the machine's threads by default", {
  old <- options(kestle.threads = NULL)
  on.exit(options(old))
  element <- '{"a":[1,2.5,"x"],"b":{"c":true}}'
  n <- 40000
  text <- paste0("[", paste(rep(element, n), collapse = ","), "]")
  expect_gt(nchar(text), 2^20)
  value <- json_parse(text)
  expect_length(value, n)
  expect_identical(value[[n]], list(a = list(1L, 2.5, "x"), b = list(c = TRUE)))
  expect_identical(value, json_parse(text, threads = 1L))
})
