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
