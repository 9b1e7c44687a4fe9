# Input built to hurt: deep nesting, huge literals, broken UTF-8, control
# characters. Each must end in a value or a kestle condition, never a crash.

test_that("deep nesting in either direction stops at the limit without exhausting the stack", {
  for (opener in c("[", '{"a":')) {
    err <- expect_condition_of(json_parse(strrep(opener, 1e6)), "kestle_parse_error")
    expect_identical(err$code, "depth_limit", info = opener)
  }
  closed <- paste0(strrep("[", 1e5), strrep("]", 1e5))
  expect_identical(expect_condition_of(json_parse(closed), "kestle_parse_error")$code,
                   "depth_limit")
  deep <- list()
  for (i in 1:1e5) deep <- list(deep)
  expect_encode_failure(deep, "nesting depth exceeds 1024")
  named_deep <- list()
  for (i in 1:1e5) named_deep <- list(a = named_deep)
  expect_encode_failure(named_deep, "nesting depth exceeds 1024")
})

test_that("long literals are read whole or refused with their code", {
  digits <- strrep("7", 1e6)
  cases <- list(
    list(digits, "integer_precision"),
    list(paste0("-", digits), "integer_precision"),
    list(paste0(digits, ".5"), "numeric_overflow"),
    list(paste0("1e", digits), "numeric_overflow"),
    list(paste0("[", strrep("1,", 1e5), "]"), "invalid_syntax")
  )
  for (case in cases) {
    err <- expect_condition_of(json_parse(case[[1]]), "kestle_parse_error")
    expect_identical(err$code, case[[2]], info = substr(case[[1]], 1, 10))
  }
  expect_identical(json_parse(paste0("0.", digits)), 0.7777777777777778)
  expect_identical(json_parse(paste0("1e-", digits)), 0)
  long <- strrep("\u00e9", 5e5)
  expect_identical(json_parse(json_encode(long)), long)
})

test_that("every control character is escaped on the way out and read back", {
  controls <- intToUtf8(1:31)
  text <- json_encode(controls)
  expect_false(any(charToRaw(text) < as.raw(0x20)))
  expect_identical(json_parse(text), controls)
  # Unescaped, JSON forbids them inside strings.
  for (code in 1:31) {
    json <- c(as.raw(0x22), as.raw(code), as.raw(0x22))
    err <- expect_condition_of(json_parse(json), "kestle_parse_error")
    expect_identical(err$code, "invalid_syntax", info = code)
  }
})

test_that("broken UTF-8 is refused in both directions", {
  broken <- list(
    lone_high_surrogate = as.raw(c(0xed, 0xa0, 0x80)),
    lone_low_surrogate = as.raw(c(0xed, 0xb0, 0x80)),
    overlong_slash_2 = as.raw(c(0xc0, 0xaf)),
    overlong_slash_3 = as.raw(c(0xe0, 0x80, 0xaf)),
    overlong_slash_4 = as.raw(c(0xf0, 0x80, 0x80, 0xaf)),
    beyond_unicode = as.raw(c(0xf4, 0x90, 0x80, 0x80)),
    truncated = as.raw(c(0xe2, 0x82)),
    stray_continuation = as.raw(0x80),
    invalid_byte = as.raw(0xfe)
  )
  for (name in names(broken)) {
    json <- c(as.raw(0x22), broken[[name]], as.raw(0x22))
    err <- expect_condition_of(json_parse(json), "kestle_parse_error")
    expect_identical(err$code, "invalid_utf8", info = name)
    expect_true(validUTF8(err$message), info = name)

    # Alone, and inside text long enough to be checked eight bytes at a time.
    for (padded in list(broken[[name]], c(charToRaw("abc"), broken[[name]], charToRaw(strrep("z", 16))))) {
      s <- rawToChar(padded)
      Encoding(s) <- "UTF-8"
      expect_encode_failure(s, "cannot encode invalid UTF-8 in a JSON string", info = name)
      expect_encode_failure(structure(list(list()), names = s),
                            "cannot add object member (object key is not valid UTF-8?)",
                            info = name)
    }
  }
  surrogates <- c('"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"', '"\\ud800\\ud800"')
  for (json in surrogates) {
    err <- expect_condition_of(json_parse(json), "kestle_parse_error")
    expect_identical(err$code, "invalid_syntax", info = json)
  }
})

test_that("NUL bytes anywhere in raw input are refused", {
  nul <- as.raw(0)
  cases <- list(
    list(c(charToRaw('"a'), nul, charToRaw('b"')), "invalid_syntax", 2L),
    list(c(nul, charToRaw("1")), "premature_end_of_input", 1L),
    list(c(charToRaw("[1]"), nul), "end_of_input_expected", 4L),
    list(c(charToRaw("true"), nul, nul), "end_of_input_expected", 5L),
    # Where the library would stop at the NUL and report success.
    list(c(charToRaw("true"), nul), "null_character", 4L),
    list(c(charToRaw("-1.5e3"), nul), "null_character", 6L),
    list(c(charToRaw("-1.5e3"), nul, charToRaw("x")), "end_of_input_expected", 7L)
  )
  for (case in cases) {
    err <- expect_condition_of(json_parse(case[[1]]), "kestle_parse_error")
    expect_identical(c(err$code, err$position), c(case[[2]], case[[3]]),
                     info = paste(case[[1]], collapse = " "))
  }
})

test_that("a document of hundreds of megabytes reads and writes back", {
  skip_if_not(nzchar(Sys.getenv("KESTLE_LARGE_TESTS")),
              "set KESTLE_LARGE_TESTS=1 for the large-document tests")
  gc()
  record <- '{"id":123456,"name":"caf\u00e9 \u00e9l\u00e8ve","tags":["a","b","c"],"score":0.10000000000000001,"ok":true,"next":null}'
  n <- 2.5e6
  text <- paste0("[", paste(rep(record, n), collapse = ","), "]")
  expect_gt(nchar(text, "bytes"), 250e6)
  x <- json_parse(text)
  expect_length(x, n)
  expect_identical(x[[n]]$name, "caf\u00e9 \u00e9l\u00e8ve")
  expect_identical(json_encode(x), text)
})

test_that("encoded text may hold INT_MAX bytes, not one more", {
  skip_if_not(nzchar(Sys.getenv("KESTLE_LARGE_TESTS")),
              "set KESTLE_LARGE_TESTS=1 for the large-document tests")
  # About 8 GB at the peak: the string, the library's copy, the text buffer
  # and the result. (A 2 GB string on the parse side takes more than twice
  # that inside the library, so its limit is left untested here.)
  gc()
  int_max <- 2147483647
  # The quotes make the text two bytes longer than the string.
  text_length <- nchar(json_encode(strrep("a", int_max - 2)), "bytes")
  expect_identical(text_length, as.integer(int_max))
  gc()
  expect_encode_failure(strrep("a", int_max - 1), "encoded JSON exceeds INT_MAX bytes")
})

test_that("tens of thousands of calls leave R's protection stack as they found it", {
  # A routine that leaves one object protected overflows R's stack of 50,000
  # after that many calls; refusals unwind it and cannot.
  for (i in 1:60000) {
    json_parse('{"a":[1,"x"]}')
    json_encode(list(a = list(1L, "x")))
    jansson_version()
    if (i %% 1000 == 0) {
      try(json_parse("[1,"), silent = TRUE)
      try(json_encode(list(1, NA)), silent = TRUE)
    }
  }
  expect_identical(json_parse(json_encode(list(done = TRUE))), list(done = TRUE))
})

test_that("every entry path gives the same result when each allocation collects", {
  # make gctorture runs every entry path so, without memcheck's cost on top.
  skip_if(instrumented(), "instrumented run: make gctorture covers this")
  bad_key <- "k\xff"
  Encoding(bad_key) <- "UTF-8"
  lines <- tempfile(fileext = ".ndjson")
  on.exit(unlink(lines))
  writeBin(charToRaw('{"a":[1,"b"]}\r\n{"c":{}}\n'), lines)
  calls <- alist(
    jansson_version(),
    json_parse('{"a":[1,2.5,"s\\u00e9",true,null],"b":{},"c":9007199254740992}'),
    json_parse(charToRaw('{"k":["v",{"w":1}]}')),
    json_parse('{"a/b":[0,{"m~n":9007199254740993}]}'),
    json_parse("[1,"),
    json_encode(list(a = 1L, b = c(2.5, 3), c = list("x\u00e9", TRUE, NULL))),
    json_encode(list(a = 1, b = list(NA))),
    json_encode(structure(list(1, 2), names = c("a", bad_key))),
    json_encode(structure(list(a = 1), note = "x")),
    json_encode(data.frame(d = I(.Date(c(1, 2))))),
    ndjson_parse(c("[1,{\"a\":\"x\"}]", "null")),
    ndjson_parse(c("1", "[")),
    ndjson_read(lines)
  )
  outcome <- function(call) tryCatch(eval(call), error = function(e) unclass(e))
  for (call in calls) {
    expected <- outcome(call)
    gctorture(TRUE)
    got <- outcome(call)
    gctorture(FALSE)
    expect_identical(got, expected, info = deparse(call)[1])
  }
})
