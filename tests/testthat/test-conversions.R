test_that("each opt-in writes its own kind of value, alone and together", {
  when <- as.POSIXct(c(1706702400, 1706702400.25, NA), origin = "1970-01-01", tz = "UTC")
  day <- as.Date(c("2024-01-31", NA))
  f <- factor(c("b", NA, "a"), levels = c("a", "b"))
  x <- list(n = c(1L, NA, 3L), s = NA_character_, d = day, t = when, f = f,
            nested = list(list(v = c(NA, 2.5))))
  cases <- list(
    na = list(args = list(na = "null"), x = list(n = c(1L, NA, 3L), s = NA, inner = list(c(NA, TRUE))),
              want = '{"n":[1,null,3],"s":null,"inner":[[null,true]]}'),
    dates = list(args = list(dates = "iso8601"), x = list(d = day[1], t = when[1:2]),
                 want = '{"d":"2024-01-31","t":["2024-01-31T12:00:00Z","2024-01-31T12:00:00.25Z"]}'),
    factors = list(args = list(factors = "labels"), x = list(f = f[c(1, 3)]), want = '{"f":["b","a"]}'),
    together = list(args = list(na = "null", dates = "iso8601", factors = "labels"), x = x,
                    want = paste0('{"n":[1,null,3],"s":null,"d":["2024-01-31",null],',
                                  '"t":["2024-01-31T12:00:00Z","2024-01-31T12:00:00.25Z",null],',
                                  '"f":["b",null,"a"],"nested":[{"v":[null,2.5]}]}'))
  )
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(do.call(json_encode, c(list(case$x), case$args)), case$want, info = name)
    do.call(json_write, c(list(case$x, path), case$args))
    expect_identical(readLines(path), case$want, info = name)
    expect_identical(do.call(ndjson_encode, c(list(list(case$x)), case$args)), case$want, info = name)
    do.call(ndjson_write, c(list(list(case$x), path), case$args))
    expect_identical(readLines(path), case$want, info = name)
  }
  # Data frame columns, on any writer and thread count.
  df <- data.frame(d = day, f = factor(c("x", "y")), t = when[2:3])
  want <- c('{"d":"2024-01-31","f":"x","t":"2024-01-31T12:00:00.25Z"}', '{"d":null,"f":"y","t":null}')
  for (th in 1:2) {
    expect_identical(ndjson_encode(df, dates = "iso8601", factors = "labels", threads = th), want)
    expect_identical(json_encode(df, dates = "iso8601", factors = "labels", threads = th),
                     paste0("[", paste(want, collapse = ","), "]"))
  }
})

test_that("without its opt-in each value stays refused, and the hint names the opt-in", {
  refusals <- list(
    na = list(x = list(a = c(1, NA)), hint = 'na = "null"'),
    date = list(x = list(a = Sys.Date()), hint = 'dates = "iso8601"'),
    time = list(x = list(a = Sys.time()), hint = 'dates = "iso8601"'),
    factor = list(x = list(a = factor("x")), hint = 'factors = "labels"')
  )
  for (name in names(refusals)) {
    e <- tryCatch(json_encode(refusals[[name]]$x), kestle_encode_error = identity)
    expect_s3_class(e, "kestle_encode_error")
    expect_identical(e$path, if (name == "na") "/a/1" else "/a", info = name)
    expect_match(conditionMessage(e), refusals[[name]]$hint, fixed = TRUE, info = name)
  }
  # Each opt-in leaves every other refusal as it was.
  others <- list(list(na = "null", x = list(a = factor("x"))), list(dates = "iso8601", x = list(a = NA)),
                 list(factors = "labels", x = list(a = Sys.Date())),
                 list(na = "null", x = list(a = c(x = NA))), list(na = "null", x = list(a = NaN)),
                 list(dates = "iso8601", x = list(a = as.POSIXlt(Sys.time()))))
  for (case in others) {
    args <- case[names(case) != "x"]
    expect_identical(tryCatch(do.call(json_encode, c(list(case$x), args)), kestle_encode_error = conditionMessage),
                     tryCatch(json_encode(case$x), kestle_encode_error = conditionMessage))
  }
  expect_error(ndjson_encode(c(1, NA), na = "null"), "must be a list of records")
})

test_that("dates are written with four-digit years, and a date ISO 8601 has no text for is refused where it stands", {
  # Each date's text as ISO 8601 writes it, set down by hand.
  days <- list(list(as.Date("0001-01-01"), "0001-01-01"), list(as.Date("0099-01-01"), "0099-01-01"),
               list(as.Date("0999-12-31"), "0999-12-31"), list(as.Date("1000-01-01"), "1000-01-01"),
               list(as.Date("9999-12-31"), "9999-12-31"), list(as.Date("0000-01-01"), "0000-01-01"),
               list(.Date(0.75), "1970-01-01"))
  times <- list(list(as.POSIXct("0001-01-01 00:00:00", tz = "UTC"), "0001-01-01T00:00:00Z"),
                list(as.POSIXct("0099-01-01 10:00:00", tz = "UTC"), "0099-01-01T10:00:00Z"),
                list(as.POSIXct("0999-12-31 23:59:59", tz = "UTC"), "0999-12-31T23:59:59Z"),
                list(as.POSIXct("1000-01-01 00:00:00", tz = "UTC"), "1000-01-01T00:00:00Z"),
                list(as.POSIXct("9999-12-31 23:59:59", tz = "UTC") + 0.5, "9999-12-31T23:59:59.5Z"),
                list(as.POSIXct("1969-12-31 23:59:59", tz = "UTC") + 0.5, "1969-12-31T23:59:59.5Z"))
  for (case in c(days, times)) {
    x <- case[[1]]
    want <- sprintf('"%s"', case[[2]])
    expect_identical(json_encode(x, dates = "iso8601"), want, info = case[[2]])
    expect_identical(json_encode(c(x, x), dates = "iso8601"), sprintf("[%s,%s]", want, want))
    expect_identical(ndjson_encode(data.frame(d = x), dates = "iso8601"), sprintf('{"d":%s}', want))
  }
  # Refused as json_encode(Inf) is: with the place of the date, in vectors,
  # lists and data frames, after an NA that the data frame writes as null.
  bad <- list(
    list(.Date(Inf), "cannot encode an infinite date in JSON"),
    list(.Date(-Inf), "cannot encode an infinite date in JSON"),
    list(.POSIXct(Inf, tz = "UTC"), "cannot encode an infinite date in JSON"),
    list(.POSIXct(-Inf, tz = "UTC"), "cannot encode an infinite date in JSON"),
    list(as.Date("0000-01-01") - 1, "cannot encode a date outside the years 0000 to 9999 in ISO 8601"),
    list(as.Date("9999-12-31") + 1, "cannot encode a date outside the years 0000 to 9999 in ISO 8601"),
    list(as.POSIXct("0000-01-01", tz = "UTC") - 1,
         "cannot encode a date outside the years 0000 to 9999 in ISO 8601"),
    # The last microsecond of 9999 rounds up into 10000.
    list(as.POSIXct("9999-12-31 23:59:59", tz = "UTC") + 0.9999997,
         "cannot encode a date outside the years 0000 to 9999 in ISO 8601")
  )
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  refusal <- function(expr) {
    e <- tryCatch(expr, kestle_encode_error = identity)
    expect_s3_class(e, "kestle_encode_error")
    e[intersect(c("message", "path", "index", "record"), names(e))]
  }
  for (case in bad) {
    x <- case[[1]]
    good <- if (inherits(x, "Date")) as.Date(c("2024-01-31", NA))
            else as.POSIXct(c("2024-01-31 12:00:00", NA), tz = "UTC")
    v <- c(good, x)
    m <- case[[2]]
    expect_identical(refusal(json_encode(x, dates = "iso8601")), list(message = m, path = ""))
    expect_identical(refusal(json_encode(list(a = 1, b = v[c(1, 3)]), dates = "iso8601"))$path, "/b/1")
    # I() keeps a lone date an array: the refusal is at its element.
    expect_identical(refusal(json_encode(list(a = I(x)), dates = "iso8601"))$path, "/a/0")
    expect_identical(refusal(json_encode(v, dates = "iso8601", na = "null"))$path, "/2")
    for (th in 1:2) {
      df <- data.frame(i = 1:3, d = v)
      expect_identical(refusal(json_encode(df, dates = "iso8601", threads = th))[1:2],
                       list(message = m, path = "/2/d"))
      expect_identical(refusal(json_encode(df, dates = "iso8601", rows = "arrays", threads = th))$path, "/2/1")
      expect_identical(refusal(ndjson_encode(df, dates = "iso8601", threads = th))[c("path", "index")],
                       list(path = "/d", index = 3L))
      expect_identical(refusal(ndjson_write(df, path, dates = "iso8601", threads = th))[c("path", "record")],
                       list(path = "/d", record = 3L))
    }
    expect_identical(refusal(ndjson_encode(list(1, list(d = x)), dates = "iso8601"))[c("path", "index")],
                     list(path = "/d", index = 2L))
    expect_match(conditionMessage(tryCatch(json_encode(x, dates = "iso8601"), error = identity)),
                 "Hint: ", fixed = TRUE)
  }
})

test_that("a fraction of a second that rounds up carries into the seconds", {
  noon <- as.POSIXct("2024-01-31 12:00:00", tz = "UTC")
  cases <- list(list(0.9999996, "2024-01-31T12:00:01Z"), list(0.9999994, "2024-01-31T12:00:00.999999Z"),
                list(59.9999999, "2024-01-31T12:01:00Z"), list(0.5, "2024-01-31T12:00:00.5Z"),
                list(-0.0000001, "2024-01-31T12:00:00Z"), list(0.000001, "2024-01-31T12:00:00.000001Z"),
                list(43199.9999999, "2024-02-01T00:00:00Z"))
  for (case in cases) {
    x <- noon + case[[1]]
    expect_identical(json_encode(x, dates = "iso8601"), sprintf('"%s"', case[[2]]), info = case[[2]])
    expect_identical(json_encode(data.frame(t = x), dates = "iso8601"), sprintf('[{"t":"%s"}]', case[[2]]))
  }
})

test_that("na = \"null\" writes every missing value of one row, and integer64's NA, as null", {
  df <- data.frame(l = NA, i = NA_integer_, r = NA_real_, s = NA_character_)
  df$lst <- list(NA)
  want <- '{"l":null,"i":null,"r":null,"s":null,"lst":null}'
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  for (th in 1:2) {
    expect_identical(json_encode(df, na = "null", threads = th), paste0("[", want, "]"))
    expect_identical(ndjson_encode(df, na = "null", threads = th), want)
    ndjson_write(df, path, na = "null", threads = th)
    expect_identical(readLines(path), want)
    json_write(df, path, na = "null", threads = th)
    expect_identical(readLines(path), paste0("[", want, "]"))
  }
  skip_if_not_installed("bit64")
  big <- bit64::as.integer64("9007199254740993")
  na64 <- bit64::NA_integer64_
  cases <- list(list(na64, "null"), list(c(big, na64), "[9007199254740993,null]"),
                list(c(na64, na64), "[null,null]"), list(list(na64, big), "[null,9007199254740993]"),
                list(list(a = c(na64, big)), '{"a":[null,9007199254740993]}'),
                list(data.frame(x = c(big, na64)), '[{"x":9007199254740993},{"x":null}]'))
  for (case in cases) {
    expect_identical(json_encode(case[[1]], na = "null"), case[[2]])
    # Refused without the opt-in, as a plain NA is.
    e <- tryCatch(json_encode(case[[1]]), kestle_encode_error = identity)
    if (!is.data.frame(case[[1]])) expect_identical(e$message, "cannot encode NA in JSON")
  }
  expect_identical(ndjson_encode(list(na64, list(na64)), na = "null"), c("null", "[null]"))
})
