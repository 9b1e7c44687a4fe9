# Tables inside documents: the part a JSON Pointer names is what a reader
# converts, and a data frame inside a value is written as rows where it
# stands.

envelope <- paste0('{"page":1,"data":[{"id":1,"name":"a"},{"id":2,"name":"b"}],',
                   '"a/b":{"m~n":[10,[20,{"deep":true}]]},"n":null,"s":"x"}')

# The same document through all four readers, each asked for `at`.
read_at <- function(text, at, ...) {
  dir <- tempfile("kestle-at-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  doc <- file.path(dir, "doc.json")
  lines <- file.path(dir, "doc.ndjson")
  writeLines(text, doc)
  writeLines(c(text, text), lines)
  list(
    json_parse = outcome(json_parse(text, at = at, ...)),
    json_read = outcome(json_read(doc, at = at, ...)),
    ndjson_parse = outcome(ndjson_parse(c(text, text), at = at, ...)),
    ndjson_read = outcome(ndjson_read(lines, at = at, ...))
  )
}

outcome <- function(expr) {
  tryCatch(expr, kestle_error = function(e) list(code = e$code, path = e$path,
                                                 message = conditionMessage(e), record = e$record,
                                                 index = e$index))
}

test_that("a reader converts the part a JSON Pointer names, and names what is missing", {
  whole <- json_parse(envelope)
  found <- list(
    root = list("", whole),
    member = list("/data", whole$data),
    nested_index = list("/a~1b/m~0n/1/0", 20L),
    escapes = list("/a~1b/m~0n/1/1", list(deep = TRUE)),
    null = list("/n", NULL),
    scalar = list("/s", "x")
  )
  for (name in names(found)) {
    got <- read_at(envelope, found[[name]][[1]])
    want <- found[[name]][[2]]
    expect_identical(got$json_parse, want, info = name)
    expect_identical(got$json_read, want, info = name)
    expect_identical(got$ndjson_parse, list(want, want), info = name)
    expect_identical(got$ndjson_read, list(want, want), info = name)
  }
  missing <- list(
    member = list("/nope", "", "no member \"nope\""),
    deep_member = list("/a~1b/m~0n/1/1/shallow", "/a~1b/m~0n/1/1", "no member \"shallow\""),
    past_end = list("/data/2", "/data", "index 2 is past the end of the array of 2"),
    dash = list("/data/-", "/data", "\"-\" is not an index"),
    leading_zero = list("/data/01", "/data", "\"01\" is not an index"),
    into_scalar = list("/s/0", "/s", "cannot be looked up in a string"),
    into_null = list("/n/x", "/n", "cannot be looked up in null")
  )
  for (name in names(missing)) {
    got <- read_at(envelope, missing[[name]][[1]])
    for (reader in names(got)) {
      err <- got[[reader]]
      expect_identical(list(err$code, err$path), list("pointer_not_found", missing[[name]][[2]]),
                       info = paste(name, reader))
      expect_match(err$message, missing[[name]][[3]], fixed = TRUE, info = paste(name, reader))
    }
    expect_identical(got$ndjson_read$record, 1L, info = name)
    expect_identical(got$ndjson_parse$index, 1L, info = name)
  }
  # Not a pointer at all: refused before anything is read.
  for (bad in list("data", "/a~2", "/a~", 1, NA_character_, c("/a", "/b"))) {
    expect_error(json_parse(envelope, at = bad), "`at` must be", info = toString(bad))
    expect_error(ndjson_read(tempfile(), at = bad), "`at` must be", info = toString(bad))
  }
})

test_that("the part a pointer names is read by the same rules, named in the whole document", {
  want <- data.frame(id = 1:2, name = c("a", "b"))
  for (reader in c("json_parse", "ndjson_parse")) {
    read <- get(reader)
    got <- read(envelope, at = "/data", as = if (reader == "json_parse") "data.frame" else "list")
    if (reader == "json_parse") expect_identical(got, want)
  }
  records <- c('{"meta":{"v":1},"row":{"id":1,"name":"a"}}', '{"meta":{},"row":{"id":2,"name":"b"}}')
  expect_identical(ndjson_parse(records, at = "/row", as = "data.frame"), want)
  # Refusals inside the part carry the whole document's pointer and depth.
  big <- '{"data":[{"id":1},{"id":9007199254740993}]}'
  err <- expect_condition_of(json_parse(big, at = "/data", as = "data.frame"), "kestle_parse_error")
  expect_identical(list(err$code, err$path), list("integer_precision", "/data/1/id"))
  err <- expect_condition_of(json_parse(big, at = "/data/1"), "kestle_parse_error")
  expect_identical(err$path, "/data/1/id")
  err <- expect_condition_of(json_parse(envelope, at = "/page", as = "data.frame"), "kestle_parse_error")
  expect_identical(list(err$code, err$path), list("not_an_array", "/page"))
  err <- expect_condition_of(json_parse('{"d":[1 2]}', at = "/d"), "kestle_parse_error")
  expect_identical(c(err$line, err$column, err$position), c(1L, 9L, 9L))
  # 1024 arrays inside the object: the last lies at depth 1024 of the whole.
  deep <- paste0('{"x":', strrep("[", 1024), strrep("]", 1024), "}")
  expect_identical(expect_condition_of(json_parse(deep, at = "/x"), "kestle_parse_error")$code,
                   "depth_limit")
})

test_that("a data frame inside a value is written as rows where it stands, and read back there", {
  df <- data.frame(id = 1:3, score = c(1.5, NA, 3), name = c("a", NA, "c"), ok = c(TRUE, FALSE, NA))
  value <- list(page = 1L, data = df, more = list(list(inner = df[1:2, ])))
  text <- json_encode(value)
  expect_identical(json_parse(text, at = "/data", as = "data.frame", columns = lapply(df, `[`, 0)), df)
  expect_identical(json_encode(df), json_encode(json_parse(text)$data))
  expect_identical(ndjson_encode(list(value, value)), c(text, text))
  expect_match(json_encode(value, pretty = TRUE), "\"inner\": \\[")
  # Its refusals, named in the whole value.
  bad <- df
  bad$score[[2]] <- NaN
  err <- expect_condition_of(json_encode(list(page = 1L, data = bad)), "kestle_encode_error")
  expect_identical(list(err$message, err$path), list("cannot encode NaN in JSON", "/data/1/score"))
  err <- expect_condition_of(json_encode(list(d = `rownames<-`(df, c("x", "y", "z")))), "kestle_encode_error")
  expect_identical(err$path, "/d")
  expect_match(conditionMessage(err), "Hint: row names are not data")
  inner <- df
  inner$d <- Sys.Date() + 0:2
  err <- expect_condition_of(ndjson_encode(list(list(x = inner))), "kestle_encode_error")
  expect_identical(list(err$index, err$path), list(1L, "/x/0/d"))
})

test_that("a document of a mebibyte or more is read at the part a pointer names, not split", {
  dir <- tempfile("kestle-at-large-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # A root array of records, each an array of records: large enough that a
  # document read whole, with no pointer, is split among the threads.
  n <- 6000L
  records <- sprintf('[{"id":%d,"name":"%s"},{"id":%d}]', seq_len(n), strrep("n", 200), -seq_len(n))
  text <- paste0("[", paste(records, collapse = ","), "]")
  stopifnot(nchar(text) > 1048576)
  path <- file.path(dir, "doc.json")
  writeLines(text, path)
  parts <- list(
    list("/2/0/name", strrep("n", 200), "list"),
    list("/5999/1", list(id = -6000L), "list"),
    list("/41", list(list(id = 42L, name = strrep("n", 200)), list(id = -42L)), "list"),
    list("/41", data.frame(id = c(42L, -42L), name = c(strrep("n", 200), NA)), "data.frame")
  )
  # The road a document takes does not depend on its threads: one count
  # stands for both under memcheck.
  for (part in parts) {
    for (th in if (instrumented()) 2L else 1:2) {
      info <- paste(part[[1]], part[[3]], th)
      expect_identical(json_parse(text, at = part[[1]], as = part[[3]], threads = th), part[[2]], info = info)
      expect_identical(json_read(path, at = part[[1]], as = part[[3]], threads = th), part[[2]], info = info)
    }
  }
})

test_that("a table streamed in chunks keeps integer64 in every chunk", {
  skip_if_not_installed("bit64")
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  # Each chunk of three holds an integer beyond 2^53.
  ids <- c("1", "9007199254740993", "3", "4", "5", "9223372036854775807", "-9007199254740995", "8")
  writeLines(paste0("[", paste(sprintf('{"id":%s}', ids), collapse = ","), "]"), path)
  got <- list()
  json_read(path, as = "data.frame", bigint = "integer64", chunk_size = 3,
            handler = function(x) got[[length(got) + 1L]] <<- x)
  want <- bit64::as.integer64(ids)
  expect_length(got, 3)
  for (k in seq_along(got)) {
    expect_identical(got[[k]]$id, want[seq_len(min(3L, length(ids) - 3L * (k - 1L))) + 3L * (k - 1L)], info = k)
  }
})
