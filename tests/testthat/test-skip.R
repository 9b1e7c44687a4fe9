test_that("n_max and skip take the records a full read gives at those places", {
  dir <- tempfile("kestle-skip-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  n <- 25000 # lines past one block of the file
  lines <- sprintf('{"id":%d,"s":"%s"}', seq_len(n), strrep("x", seq_len(n) %% 90))
  path <- file.path(dir, "r.ndjson")
  writeLines(lines, path)
  array_path <- file.path(dir, "r.json")
  writeLines(paste0("[", paste(lines, collapse = ",\n"), "]"), array_path)
  all <- ndjson_parse(lines)
  all_table <- ndjson_parse(lines, as = "data.frame")
  chunks <- function(read) {
    got <- list()
    count <- read(function(x) got[[length(got) + 1L]] <<- x)
    list(count, got)
  }
  bind <- function(got, table) if (table) do.call(rbind, got) else do.call(c, got)
  # skip, n_max: the start, the middle, across a block, the end, past it.
  windows <- list(c(0, 10), c(3, 1), c(12000, 9000), c(24990, Inf), c(24990, 50), c(30000, 5),
                  c(0, 0))
  for (w in windows) {
    skip <- w[[1]]
    n_max <- w[[2]]
    keep <- seq_len(max(0, min(n - skip, n_max))) + skip
    info <- paste(skip, n_max)
    want <- all[keep]
    want_table <- all_table[keep, , drop = FALSE]
    rownames(want_table) <- NULL
    expect_identical(ndjson_read(path, skip = skip, n_max = n_max), want, info = info)
    expect_identical(ndjson_read(path, as = "data.frame", skip = skip, n_max = n_max),
                     if (length(keep)) want_table else ndjson_read(path, as = "data.frame", n_max = 0),
                     info = info)
    expect_identical(ndjson_parse(lines, skip = skip, n_max = n_max), want, info = info)
    for (table in c(FALSE, TRUE)) {
      as <- if (table) "data.frame" else "list"
      for (reader in c("lines", "array")) {
        got <- chunks(function(f) {
          if (reader == "lines") {
            ndjson_read(path, as = as, handler = f, chunk_size = 4000, skip = skip, n_max = n_max)
          } else {
            json_read(array_path, as = as, handler = f, chunk_size = 4000, skip = skip, n_max = n_max)
          }
        })
        expect_equal(got[[1]], length(keep), info = paste(info, reader, as))
        if (length(keep)) {
          expect_identical(bind(got[[2]], table), if (table) want_table else want,
                           info = paste(info, reader, as))
        } else {
          expect_length(got[[2]], 0)
        }
      }
    }
  }
  expect_identical(ndjson_read(path, range = c(0, file.size(path)), skip = 5, n_max = 2), all[6:7])
})

test_that("only the records wanted are read: nothing beyond them, nor skipped, is refused", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c("{broken", '{"a":1}', '{"a":2}', "{broken", '{"a":x}'), path)
  array_path <- tempfile(fileext = ".json")
  on.exit(unlink(array_path), add = TRUE)
  writeLines('[{"a":9007199254740993}, {"a":1}, {"a":2}, {"a":x}]', array_path)
  expect_identical(ndjson_read(path, skip = 1, n_max = 2), list(list(a = 1L), list(a = 2L)))
  expect_identical(ndjson_read(path, as = "data.frame", skip = 1, n_max = 2), data.frame(a = 1:2))
  expect_identical(ndjson_parse(readLines(path), skip = 1, n_max = 2), list(list(a = 1L), list(a = 2L)))
  got <- list()
  json_read(array_path, handler = function(x) got <<- c(got, x), skip = 1, n_max = 2)
  expect_identical(got, list(list(a = 1L), list(a = 2L)))
  # A refusal after the skipped records is numbered from the file's start.
  e <- tryCatch(ndjson_read(path, skip = 2), kestle_parse_error = identity)
  expect_identical(e$record, 4L)
  e <- tryCatch(ndjson_read(path, as = "data.frame", skip = 2), kestle_parse_error = identity)
  expect_identical(e$record, 4L)
  e <- tryCatch(ndjson_parse(readLines(path), skip = 2), kestle_parse_error = identity)
  expect_identical(e$index, 4L)
  e <- tryCatch(json_read(array_path, handler = identity, skip = 2), kestle_parse_error = identity)
  expect_identical(c(e$element, e$handed), c(4, 0))
  expect_error(ndjson_read(path, n_max = -1), "`n_max` must be")
  expect_error(ndjson_read(path, skip = 1.5), "`skip` must be")
  expect_error(json_read(array_path, n_max = 1), "through a `handler`")
})

test_that("the records after those skipped are whole wherever the skipped lines end in a read block", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  block <- 1048576
  line <- function(id, bytes) sprintf('{"id":%d,"s":"%s"}', id, strrep("x", bytes - 15L - nchar(id)))
  # Lines of the sizes given (newline included): the first read block holds
  # exactly `skip` newlines, and the next record either crosses its end or
  # starts the next block.
  shapes <- list(
    list(sizes = c(300000, 300000, 300000, 300000, 20), skip = 3),
    list(sizes = c(block - 100, 200, 20), skip = 1),
    list(sizes = c(500000, block - 500000, 20, 20), skip = 2)
  )
  for (shape in shapes) {
    lines <- vapply(seq_along(shape$sizes), function(i) line(i, shape$sizes[[i]]), "")
    writeLines(lines, path)
    stopifnot(identical(nchar(lines) + 1, shape$sizes))
    keep <- seq_along(lines)[-seq_len(shape$skip)]
    want <- lapply(keep, function(i) list(id = i, s = strrep("x", shape$sizes[[i]] - 15L - nchar(i))))
    info <- paste(shape$sizes, collapse = " ")
    expect_identical(ndjson_read(path, skip = shape$skip), want, info = info)
    got <- ndjson_read(path, as = "data.frame", skip = shape$skip)
    expect_identical(got$id, keep, info = info)
    expect_identical(nchar(got$s), nchar(vapply(want, `[[`, "", "s")), info = info)
  }
})

test_that("a refusal after records skipped in a range names its line's byte in the file", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  lines <- c('{"a":1}', '{"a":22}', '{"a":333}', '{"a":4444}', "{bad}", '{"a":6}')
  writeLines(lines, path)
  starts <- cumsum(c(0, nchar(lines) + 1))
  # The range starts at the second line; two of its lines are skipped, and
  # the refused one is the fifth of the file.
  for (as in c("list", "data.frame")) {
    err <- expect_condition_of(ndjson_read(path, range = c(starts[[2]], file.size(path)), skip = 2, as = as),
                               "kestle_parse_error")
    expect_identical(err$offset, starts[[5]], info = as)
  }
})
