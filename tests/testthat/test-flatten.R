test_that("flatten makes each nested member a column by the type rule, on every table reader", {
  records <- c('{"id":1,"user":{"name":"a","geo":{"lat":1.5,"lon":2}},"tags":["x"]}',
               '{"id":2,"user":"anonymous","tags":[]}',
               '{"id":3,"user":{"name":"c","geo":{"lat":2},"age":30}}',
               '{"id":4,"user":{},"tags":null}',
               '{"id":5,"user":{"name":null,"geo":{"lat":2.5},"age":"old"}}')
  want <- data.frame(id = 1:5)
  # What is not an object stays in the column of its own name; an empty
  # object too, so that it is not taken for a missing one.
  want$user <- list(NULL, "anonymous", NULL, structure(list(), names = character()), NULL)
  want$user.name <- c("a", NA, "c", NA, NA)
  want$user.geo.lat <- c(1.5, NA, 2, NA, 2.5)
  want$user.geo.lon <- c(2L, NA, NA, NA, NA)
  # A member that changes kind is a list column, each value as it came.
  want$user.age <- list(NULL, NULL, 30L, NULL, "old")
  want$tags <- list(list("x"), list(), NULL, NULL, NULL)
  want <- want[c("id", "user", "user.name", "user.geo.lat", "user.geo.lon", "user.age", "tags")]
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(records, path)
  array_path <- tempfile(fileext = ".json")
  on.exit(unlink(array_path), add = TRUE)
  writeLines(paste0("[", paste(records, collapse = ","), "]"), array_path)
  handed <- function(read) {
    got <- NULL
    read(function(df) got <<- df)
    got
  }
  reads <- list(
    doc = function() json_parse(paste0("[", paste(records, collapse = ","), "]"), as = "data.frame", flatten = TRUE),
    file = function() json_read(array_path, as = "data.frame", flatten = TRUE),
    texts = function() ndjson_parse(records, as = "data.frame", flatten = TRUE),
    lines = function() ndjson_read(path, as = "data.frame", flatten = TRUE),
    lines_chunks = function() handed(function(f) ndjson_read(path, as = "data.frame", flatten = TRUE, handler = f)),
    array_chunks = function() handed(function(f) json_read(array_path, as = "data.frame", flatten = TRUE, handler = f))
  )
  for (read in names(reads)) expect_identical(reads[[read]](), want, info = read)
  # Off by default: the nested objects stay list cells.
  expect_identical(names(ndjson_parse(records, as = "data.frame")), c("id", "user", "tags"))
})

test_that("flatten refuses a name made twice, and what it cannot apply to", {
  e <- tryCatch(json_parse('[{"a":{"b":1},"a.b":2}]', as = "data.frame", flatten = TRUE),
                kestle_parse_error = identity)
  expect_identical(e$code, "duplicate_key")
  expect_match(conditionMessage(e), "a.b", fixed = TRUE)
  expect_error(json_parse("[]", flatten = TRUE), "applies to as")
  expect_error(json_parse("[]", as = "data.frame", columns = list(a = integer()), flatten = TRUE), "without `columns`")
  expect_error(json_parse("[]", as = "data.frame", flatten = NA), "`flatten` must be")
})

test_that("flatten names a column by its path whatever its keys, \"\" at any depth among them", {
  frame <- function(...) {
    columns <- list(...)
    structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1L]])))
  }
  cases <- list(
    list('[{"b":2,"":1}]', frame(b = 2L, 1L)),
    list('[{"":1,"b":2}]', frame(1L, b = 2L)),
    list('[{"a":{"":1,"c":2}}]', frame(a. = 1L, a.c = 2L)),
    list('[{"":{"x":1}}]', frame(.x = 1L)),
    list('[{"":{"":{"":3}}}]', frame(.. = 3L)),
    list('[{"a":{"":{"b":1}}}]', frame(a..b = 1L)),
    # Only objects and nulls under a name leave it no column of its own; a
    # member null in every row is a column of NA, as a record's own is.
    list('[{"u":{"x":null}},{"u":null}]', frame(u.x = c(NA, NA))),
    list('[{"u":{"x":1}},{"u":{}}]', frame(u = list(NULL, structure(list(), names = character())), u.x = c(1L, NA))),
    # One key in the same place of two records, under another name in each.
    list('[{"a":{"b":1}},{"x":2,"b":3}]', frame(a.b = c(1L, NA), x = c(NA, 2L), b = c(NA, 3L)))
  )
  # The same past the first 32 members of a record.
  filler <- paste0('"k', 1:32, '":0,', collapse = "")
  cases[[length(cases) + 1L]] <- list(
    sprintf('[{%s"a":{"b":1}},{%s"x":2,"b":3}]', filler, filler),
    do.call(frame, c(setNames(rep(list(c(0L, 0L)), 32), paste0("k", 1:32)),
                     list(a.b = c(1L, NA), x = c(NA, 2L), b = c(NA, 3L)))))
  for (case in cases) {
    json <- case[[1L]]
    expect_identical(json_parse(json, as = "data.frame", flatten = TRUE), case[[2L]], info = json)
    records <- vapply(json_parse(json), json_encode, "")
    expect_identical(ndjson_parse(records, as = "data.frame", flatten = TRUE), case[[2L]], info = json)
  }
  # The same name by two paths, "" keys and dots in keys alike.
  for (json in c('[{"a.":1,"a":{"":2}}]', '[{"":{"":1},".":2}]', '[{"a":{"b.c":1}},{"a":{"b":{"c":2}}}]')) {
    e <- tryCatch(json_parse(json, as = "data.frame", flatten = TRUE), kestle_parse_error = identity)
    expect_identical(e$code, "duplicate_key", info = json)
  }
})

test_that("a flattened column takes every step of the type rule, bigint too, as a record's own column does", {
  bigints <- c("refuse", "string", if (requireNamespace("bit64", quietly = TRUE)) "integer64")
  # Each column's values, as JSON texts, one per row.
  values <- list(c("12", "9007199254740993"), c("9007199254740993", "null", "-9223372036854775807"),
                 c("9007199254740993", "1.5"), c("3000000000", "1"), c("null", "null"),
                 c("1", "true"), c('"a"', "null"), c("[1]", "2"))
  # The reading of a column at the top of a record, or its refusal's code.
  read <- function(records, bigint, column) {
    tryCatch(ndjson_parse(records, as = "data.frame", bigint = bigint, flatten = TRUE)[[column]],
             kestle_parse_error = function(e) e$code)
  }
  for (bigint in bigints) {
    for (v in values) {
      info <- paste(bigint, paste(v, collapse = " "))
      want <- read(sprintf('{"id":%s}', v), bigint, "id")
      # A nested member, and at two depths.
      expect_identical(read(sprintf('{"u":{"id":%s}}', v), bigint, "u.id"), want, info = info)
      expect_identical(read(sprintf('{"a":{"u":{"id":%s}}}', v), bigint, "a.u.id"), want, info = info)
      # The values that are not objects, left in the column of their name
      # when another row holds an object there: typed as if it held null
      # (a name that holds nothing else has no column of its own).
      if (any(v != "null")) {
        expect_identical(read(c('{"id":{"x":0}}', sprintf('{"id":%s}', v)), bigint, "id"),
                         read(c('{"id":null}', sprintf('{"id":%s}', v)), bigint, "id"), info = info)
      }
    }
  }
})

test_that("a check of a file in chunks refuses a flattened name made twice across them, as the read does", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (lines in list(c('{"a.b":1}', '{"a.b":1}', '{"a":{"b":2}}'),
                     c('{"a":{"b":2}}', '{"x":1}', '{"a.b":1}'))) {
    writeLines(lines, path)
    read <- tryCatch(ndjson_read(path, as = "data.frame", flatten = TRUE), kestle_parse_error = identity)
    expect_identical(read$code, "duplicate_key")
    for (chunk_size in c(1, 2, 10000)) {
      verdict <- ndjson_validate(file = path, as = "data.frame", flatten = TRUE, chunk_size = chunk_size)
      expect_false(verdict)
      checked <- attr(verdict, "error")
      expect_identical(conditionMessage(checked), conditionMessage(read), info = chunk_size)
      expect_identical(checked$record, read$record, info = chunk_size)
    }
    # A handler's chunks are data frames of their own, each with its own columns.
    names_seen <- list()
    ndjson_read(path, as = "data.frame", flatten = TRUE, chunk_size = 1,
                handler = function(df) names_seen[[length(names_seen) + 1L]] <<- names(df))
    expect_identical(names_seen, lapply(lines, function(line) names(ndjson_parse(line, as = "data.frame", flatten = TRUE))))
  }
})

test_that("flatten refuses objects nested past the depth limit where the list reader does", {
  # Nested objects, each with one member, in a document (one level more, its
  # array) and as a record of JSON Lines.
  nested <- function(d) paste0(strrep('{"a":', d), "1", strrep("}", d))
  verdict <- function(expr) tryCatch({ expr; "read" }, kestle_parse_error = function(e) e$code)
  for (d in c(1023L, 1024L, 1025L)) {
    doc <- paste0("[", nested(d), "]")
    expect_identical(verdict(json_parse(doc, as = "data.frame", flatten = TRUE)),
                     verdict(json_parse(doc)), info = d)
    expect_identical(verdict(ndjson_parse(nested(d), as = "data.frame", flatten = TRUE)),
                     verdict(ndjson_parse(nested(d))), info = d)
  }
})
