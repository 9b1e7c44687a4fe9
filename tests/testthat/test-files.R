doc <- list(name = "caf\u00e9", values = list(1L, 2.5, NULL), nested = list(ok = TRUE))
doc_text <- "{\"name\":\"caf\u00e9\",\"values\":[1,2.5,null],\"nested\":{\"ok\":true}}"

test_that("json_read reads plain and compressed files", {
  dir <- tempfile("kestle-test-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writers <- list(
    plain = function(p) file(p, "wb"),
    gzip = function(p) gzfile(p, "wb"),
    bzip2 = function(p) bzfile(p, "wb"),
    xz = function(p) xzfile(p, "wb")
  )
  for (kind in names(writers)) {
    path <- file.path(dir, paste0(kind, ".json"))
    con <- writers[[kind]](path)
    writeBin(charToRaw(doc_text), con)
    close(con)
    expect_identical(json_read(path), doc, info = kind)
  }
})

test_that("json_read reports byte offsets into the file", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeBin(charToRaw("{\"\u00e9\":1,\n \"b\": x}"), path)
  err <- expect_condition_of(json_read(path), "kestle_parse_error")
  expect_identical(err$code, "invalid_syntax")
  # Past the x, counting the two bytes of the \u00e9.
  expect_identical(c(err$line, err$position), c(2L, 16L))
})

test_that("json_read takes the file's bytes as they are and refuses a NUL", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeBin(as.raw(c(0x22, 0xe9, 0x22)), path) # Latin-1, not UTF-8
  expect_identical(expect_condition_of(json_read(path), "kestle_parse_error")$code,
                   "invalid_utf8")
  writeBin(c(charToRaw("[1"), as.raw(0), charToRaw("]")), path)
  expect_identical(expect_condition_of(json_read(path), "kestle_parse_error")$code,
                   "null_character")
})

test_that("json_read names the path it cannot read", {
  missing <- file.path(tempdir(), "no-such-file.json")
  expect_error(json_read(missing), "no-such-file\\.json")
  expect_error(json_read(tempdir()))
  for (bad in list(NA_character_, c("a", "b"), 1)) {
    expect_error(json_read(bad), "single file path")
  }
})

test_that("json_write writes the text and a newline, replacing the file", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines("old content that is longer than the new", path)
  expect_identical(json_write(doc, path), path)
  expect_identical(readBin(path, "raw", 1e4), c(charToRaw(doc_text), as.raw(10)))
  expect_identical(json_read(path), doc)
  expect_length(list.files(dirname(path), pattern = "^\\.kestle-"), 0)
})

test_that("json_write leaves the file untouched when the value is refused", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines("[1]", path)
  before <- readBin(path, "raw", 100)
  expect_condition_of(json_write(list(1, NA), path), "kestle_encode_error")
  expect_identical(readBin(path, "raw", 100), before)
  expect_condition_of(json_write(NaN, file.path(tempdir(), "never.json")), "kestle_encode_error")
  expect_false(file.exists(file.path(tempdir(), "never.json")))
  expect_length(list.files(dirname(path), pattern = "^\\.kestle-"), 0)
})

test_that("json_write fails clearly where it cannot write", {
  target <- file.path(tempdir(), "no-such-dir", "x.json")
  expect_error(json_write(1, target), "cannot write '.*no-such-dir/x\\.json'")
  expect_error(json_write(1, NA_character_), "single file path")
})
