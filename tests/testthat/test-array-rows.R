test_that("rows as arrays round trip behind a metadata line, on every writer and thread count", {
  df <- data.frame(id = 1:3, term = c("HEADACHE", NA, "NAUSEA \u00e9"), serious = c(FALSE, TRUE, NA),
                   dose = c(2.5, 10, NA))
  columns <- lapply(df, "[", 0)
  meta <- '{"name":"AE","columns":[{"name":"id"},{"name":"term"},{"name":"serious"},{"name":"dose"}]}'
  want <- c('[1,"HEADACHE",false,2.5]', '[2,null,true,10]', '[3,"NAUSEA \u00e9",null,null]')
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (th in 1:2) {
    expect_identical(ndjson_encode(df, rows = "arrays", threads = th), want, info = th)
    expect_identical(json_encode(df, rows = "arrays", threads = th),
                     paste0("[", paste(want, collapse = ","), "]"), info = th)
    writeLines(meta, path)
    con <- file(path, "ab")
    ndjson_write(df, con, rows = "arrays", threads = th)
    close(con)
    expect_identical(ndjson_read(path, n_max = 1)[[1]]$name, "AE")
    expect_identical(ndjson_read(path, as = "data.frame", columns = columns, skip = 1, threads = th),
                     df, info = th)
    expect_identical(json_parse(json_encode(df, rows = "arrays"), as = "data.frame", columns = columns,
                                threads = th), df, info = th)
  }
  # Many rows, past what one thread writes alone.
  big <- data.frame(i = seq_len(30000), s = sprintf("r%d", seq_len(30000)))
  expect_identical(ndjson_encode(big, rows = "arrays", threads = 2L), ndjson_encode(big, rows = "arrays", threads = 1L))
  expect_identical(ndjson_parse(ndjson_encode(big, rows = "arrays", threads = 2L), as = "data.frame",
                                columns = lapply(big, "[", 0)), big)
})

test_that("a row of another length is refused with its record, and arrays need columns", {
  columns <- list(id = integer(), term = character())
  rows <- c('[1,"a"]', '[2]', '[3,"c","x"]')
  e <- tryCatch(ndjson_parse(rows, as = "data.frame", columns = columns), kestle_parse_error = identity)
  expect_identical(e[c("code", "index")], list(code = "row_length", index = 2L))
  e <- tryCatch(json_parse("[[1,\"a\"],[2,\"b\",3]]", as = "data.frame", columns = columns),
                kestle_parse_error = identity)
  expect_identical(c(e$code, e$path), c("row_length", "/1"))
  e <- tryCatch(ndjson_parse(c('[1,"a"]', '["x","b"]'), as = "data.frame", columns = columns),
                kestle_parse_error = identity)
  expect_identical(e[c("code", "path", "index")], list(code = "column_type", path = "/0", index = 2L))
  e <- tryCatch(ndjson_parse('[1,"a"]', as = "data.frame"), kestle_parse_error = identity)
  expect_identical(e$code, "not_an_object")
  expect_match(conditionMessage(e), "`columns` names the columns", fixed = TRUE)
  expect_error(json_encode(list(a = 1), rows = "arrays"), "rows of a data frame")
})

test_that("rows as arrays name a refused value by its position, need no column names, and reach the file", {
  # 3,000 rows, so that two threads share them; the refused value is in row 2,500.
  n <- 3000L
  x <- as.numeric(seq_len(n))
  x[2500] <- Inf
  cell <- as.list(seq_len(n))
  cell[[2500]] <- list(1, NaN)
  cases <- list(
    list(data.frame(a = seq_len(n), b = x), "/2499/1", "/1", "cannot encode a non-finite number in JSON"),
    list(data.frame(a = seq_len(n), b = I(cell)), "/2499/1/1", "/1/1", "cannot encode NaN in JSON"),
    list(data.frame(a = seq_len(n), b = factor("x")), "/0/1", "/1", "cannot encode a classed object in JSON")
  )
  for (case in cases) {
    for (th in 1:2) {
      e <- tryCatch(json_encode(case[[1]], rows = "arrays", threads = th), kestle_encode_error = identity)
      expect_identical(e[c("message", "path")], list(message = case[[4]], path = case[[2]]), info = th)
      e <- tryCatch(ndjson_encode(case[[1]], rows = "arrays", threads = th), kestle_encode_error = identity)
      expect_identical(e$path, case[[3]], info = th)
    }
  }
  # Array rows write no names: NA, repeated, empty or no names write the
  # same rows as good ones.
  df <- data.frame(a = 1:2, b = c("x", "y"), c = c(TRUE, NA))
  want <- json_encode(df, rows = "arrays")
  expect_identical(want, '[[1,"x",true],[2,"y",null]]')
  for (names in list(c("a", NA, "c"), c("a", "a", "a"), c("", "", "b"), NULL)) {
    named <- df
    names(named) <- names
    for (th in 1:2) {
      expect_identical(json_encode(named, rows = "arrays", threads = th), want, info = th)
      expect_identical(ndjson_encode(named, rows = "arrays", threads = th), c('[1,"x",true]', '[2,"y",null]'))
    }
    # Rows as objects still refuse names that cannot be keys.
    expect_error(json_encode(named), class = "kestle_encode_error")
  }
  # json_write() writes what json_encode() writes.
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  json_write(df, path, rows = "arrays")
  expect_identical(readLines(path), want)
  json_write(df, path, rows = "arrays", pretty = TRUE)
  expect_identical(json_parse(paste(readLines(path), collapse = "\n")), json_parse(want))
})

test_that("a data frame of no rows is written as no rows, whatever its row names, by every writer", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  empty <- mtcars[0, 1:2]
  expect_type(attr(empty, "row.names"), "character")
  for (rows in c("objects", "arrays")) {
    expect_identical(json_encode(empty, rows = rows), "[]")
    expect_identical(ndjson_encode(empty, rows = rows), character())
    writeLines("old", path)
    ndjson_write(empty, path, rows = rows)
    expect_identical(file.size(path), 0)
  }
  expect_identical(json_encode(list(t = empty)), '{"t":[]}')
  # Text row names of rows are refused, by the frame, not by a row of it.
  for (encode in list(function(x) ndjson_encode(x), function(x) ndjson_write(x, path), json_encode)) {
    e <- tryCatch(encode(mtcars[1:2, 1:2]), kestle_encode_error = identity)
    expect_identical(e$message, "cannot encode a data frame with row names that are text")
    expect_null(e$index)
    expect_null(e$record)
  }
})

test_that("a data frame without row names is judged alike alone and inside a list", {
  # No row.names attribute: R counts no rows, whatever the columns hold.
  for (columns in list(list(), list(a = 1:2))) {
    frame <- structure(columns, class = "data.frame")
    outcome <- function(x) tryCatch(x, kestle_encode_error = function(e) e$message)
    alone <- outcome(json_encode(frame))
    expect_identical(outcome(json_encode(list(t = frame))),
                     if (startsWith(alone, "[")) sprintf('{"t":%s}', alone) else alone,
                     info = length(columns))
  }
})
