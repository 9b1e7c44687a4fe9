# Integers beyond 2^53 when asked for, bit64's integer64 in both directions,
# and indented text for people.

test_that("integers beyond 2^53 are refused, or kept exactly as text or integer64, by every reader", {
  skip_if_not_installed("bit64")
  text <- '{"id":505874924095815681,"small":7,"neg":-9223372036854775807}'
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c(text, text), path)
  readers <- list(
    json_parse = function(...) json_parse(text, ...),
    json_read = function(...) json_read(path_json, ...),
    ndjson_parse = function(...) ndjson_parse(text, ...)[[1]],
    ndjson_read = function(...) ndjson_read(path, ...)[[2]]
  )
  path_json <- tempfile(fileext = ".json")
  on.exit(unlink(path_json), add = TRUE)
  writeLines(text, path_json)
  for (reader in names(readers)) {
    err <- expect_condition_of(readers[[reader]](), "kestle_parse_error")
    expect_identical(list(err$code, err$path), list("integer_precision", "/id"), info = reader)
    expect_identical(readers[[reader]](bigint = "string"),
                     list(id = "505874924095815681", small = 7L, neg = "-9223372036854775807"),
                     info = reader)
    got <- readers[[reader]](bigint = "integer64")
    expect_identical(got$id, bit64::as.integer64("505874924095815681"), info = reader)
    expect_identical(got$neg, bit64::as.integer64("-9223372036854775807"), info = reader)
    expect_identical(got$small, 7L, info = reader)
  }
  # Beyond 64 bits, Jansson's own range, still refused.
  expect_identical(expect_condition_of(json_parse("[18446744073709551616]", bigint = "string"),
                                       "kestle_parse_error")$code, "integer_precision")
  # In a table, a column of integers some of which are beyond 2^53 holds
  # every integer's digits, or every integer as integer64; with a real among
  # them it is a list, each cell as the list reader gives it.
  ids <- '[{"id":1},{"id":505874924095815681},{},{"id":3000000000}]'
  expect_identical(json_parse(ids, as = "data.frame", bigint = "string")$id,
                   c("1", "505874924095815681", NA, "3000000000"))
  expect_identical(json_parse(ids, as = "data.frame", bigint = "integer64")$id,
                   bit64::as.integer64(c("1", "505874924095815681", NA, "3000000000")))
  # Rows after the column's last value are filled as NA when the table ends.
  tail_missing <- json_parse('[{"id":9007199254740993},{"x":1},{"x":2}]', as = "data.frame",
                             bigint = "integer64")
  expect_identical(tail_missing$id, bit64::as.integer64(c("9007199254740993", NA, NA)))
  for (ids in c('[{"id":2.5},{"id":505874924095815681}]', '[{"id":1},{"id":2.5},{"id":505874924095815681}]')) {
    expect_identical(json_parse(ids, as = "data.frame", bigint = "string")$id,
                     c(if (grepl('"id":1}', ids)) list(1L), list(2.5, "505874924095815681")), info = ids)
  }
})

test_that("integer64 is written exactly, as a scalar or an array, and NA is refused outside tables", {
  skip_if_not_installed("bit64")
  big <- bit64::as.integer64(c("9223372036854775807", "-9223372036854775807", "0"))
  expect_identical(json_encode(list(id = big[1])), '{"id":9223372036854775807}')
  expect_identical(json_encode(big), "[9223372036854775807,-9223372036854775807,0]")
  expect_identical(json_parse(json_encode(big), bigint = "integer64"),
                   list(big[1], big[2], 0L))
  err <- expect_encode_failure(list(1, bit64::as.integer64(c("1", NA))), "cannot encode NA in JSON")
  expect_identical(err$path, "/1/1")
  # Names are attributes like any other: a named integer64 is not an object.
  named <- setNames(bit64::as.integer64(c("1", "2")), c("a", "b"))
  for (x in list(named, list(v = named))) {
    expect_condition_of(json_encode(x), "kestle_encode_error")
  }
  # Its storage is not its value: integer64 without its class is not written
  # as a number, and no hint says to drop the class.
  df <- data.frame(id = bit64::as.integer64(c("1234567890123", NA)))
  expect_identical(json_encode(df), '[{"id":1234567890123},{"id":null}]')
  expect_identical(json_parse(json_encode(df), as = "data.frame")$id, c(1234567890123, NA))
})

test_that("every hint, followed, gives the value's meaning as JSON", {
  when <- as.POSIXct("2024-01-31 12:34:56", tz = "UTC")
  cases <- list(
    list(as.Date("2024-01-31"), function(x) format(x), '"2024-01-31"'),
    list(when, function(x) format(x, "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"), '"2024-01-31T12:34:56Z"'),
    list(as.POSIXlt(when), function(x) format(x, "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"),
         '"2024-01-31T12:34:56Z"'),
    list(factor(c("b", "a")), function(x) as.character(x), '["b","a"]'),
    list(c(a = 1), function(x) as.list(x), '{"a":1}'),
    list(as.difftime(90, units = "mins"), function(x) as.numeric(x, units = "secs"), "5400")
  )
  for (case in cases) {
    err <- expect_condition_of(json_encode(list(case[[1]])), "kestle_encode_error")
    hint <- sub(".*\nHint: ", "", conditionMessage(err))
    expect_false(grepl("unclass", hint), info = hint)
    expect_identical(json_encode(case[[2]](case[[1]])), case[[3]], info = hint)
  }
})

test_that("indented text holds the same values as compact text", {
  values <- list(
    list(a = list(1L, 2.5, "x", NULL, TRUE), b = structure(list(), names = character()),
         c = list(), d = list(e = list(f = "caf\u00e9"))),
    1L, "s", list()
  )
  for (x in values) {
    pretty <- json_encode(x, pretty = TRUE)
    expect_identical(json_parse(pretty), json_parse(json_encode(x)))
    expect_identical(gsub("[ \n]", "", pretty), json_encode(x))
  }
  expect_identical(json_encode(list(a = 1L, b = list(2L)), pretty = TRUE),
                   '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}')
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  json_write(values[[1]], path, pretty = TRUE)
  expect_identical(json_read(path), json_parse(json_encode(values[[1]])))
  expect_gt(length(readLines(path)), 5)
  expect_error(json_encode(1, pretty = NA), "`pretty` must be TRUE or FALSE")
})

test_that("the smallest 64-bit integer keeps its digits as text and is refused as integer64", {
  skip_if_not_installed("bit64")
  # bit64 reads -2^63 as its NA: kept as integer64, the value would be lost.
  min64 <- "-9223372036854775808"
  big <- "505874924095815681"
  lines <- c(sprintf('{"id":%s}', min64), '{"id":null}', sprintf('{"id":%s}', big))
  doc <- sprintf("[%s]", paste(lines, collapse = ","))
  mixed <- sprintf('[{"id":%s},{"id":"x"}]', min64)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(lines, path)
  readers <- list(
    parse = list(function(b) json_parse(doc, bigint = b)[[1]]$id, "/0/id"),
    table = list(function(b) json_parse(doc, as = "data.frame", bigint = b)$id, "/0/id"),
    list_cell = list(function(b) json_parse(mixed, as = "data.frame", bigint = b)$id[[1]], "/0/id"),
    texts = list(function(b) ndjson_parse(lines, as = "data.frame", bigint = b)$id, "/id"),
    lines = list(function(b) ndjson_read(path, as = "data.frame", bigint = b)$id, "/id"),
    lines_list = list(function(b) ndjson_read(path, bigint = b)[[1]]$id, "/id")
  )
  tables <- c("table", "texts", "lines")
  for (name in names(readers)) {
    read <- readers[[name]][[1]]
    want <- if (name %in% tables) c(min64, NA, big) else min64
    expect_identical(read("string"), want, info = name)
    err <- expect_condition_of(read("integer64"), "kestle_parse_error")
    expect_identical(list(err$code, err$path), list("integer_precision", readers[[name]][[2]]),
                     info = name)
    expect_match(conditionMessage(err), "Hint: bigint = \"string\" keeps", fixed = TRUE)
  }
  # Without it, a null among big integers is NA and the column integer64.
  for (name in tables) {
    got <- readers[[name]][[1]]
    lines[[1]] <- '{"id":1}'
    doc <- sprintf("[%s]", paste(lines, collapse = ","))
    writeLines(lines, path)
    expect_identical(got("integer64"), bit64::as.integer64(c("1", NA, big)), info = name)
  }
})
