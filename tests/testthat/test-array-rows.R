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
