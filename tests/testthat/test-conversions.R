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
