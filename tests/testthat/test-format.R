test_that("json_format writes what the text holds, compact or indented", {
  cases <- list(
    order = list(in_ = '{ "b": 1, "a": {"z": [true, null], "y": "x"} }',
                 compact = '{"b":1,"a":{"z":[true,null],"y":"x"}}'),
    wide = list(in_ = "[9223372036854775807, -9223372036854775808, 9007199254740993]",
                compact = "[9223372036854775807,-9223372036854775808,9007199254740993]"),
    text = list(in_ = '["\\u00e9\\t\\"", "\u4e2d"]', compact = '["\u00e9\\t\\"","\u4e2d"]'),
    scalar = list(in_ = " 12 ", compact = "12")
  )
  for (name in names(cases)) {
    x <- cases[[name]]$in_
    expect_identical(json_format(x, pretty = FALSE), cases[[name]]$compact, info = name)
    # Indented as the writer indents, and back to the same compact text.
    pretty <- json_format(x)
    if (name != "wide") expect_identical(pretty, json_encode(json_parse(x), pretty = TRUE), info = name)
    expect_identical(json_format(pretty, pretty = FALSE), cases[[name]]$compact, info = name)
    expect_identical(json_format(charToRaw(x), pretty = FALSE), cases[[name]]$compact, info = name)
  }
  # Every double reads back bit for bit, whatever digits it came with.
  doubles <- "[0.1, 1e300, -0.0, 5e-324, 2.2250738585072014e-308, 0.30000000000000004, 1.5]"
  expect_identical(json_parse(json_format(doubles, pretty = FALSE)), json_parse(doubles))
  expect_identical(1 / json_parse(json_format(doubles))[[3]], -Inf)
})

test_that("json_format refuses what json_parse refuses, with the same fields", {
  fields <- function(expr) {
    e <- tryCatch(expr, kestle_parse_error = function(e) e)
    expect_s3_class(e, "kestle_parse_error")
    e[c("message", "line", "column", "position", "code", "path")]
  }
  # The library takes a NUL after a number for the end of its text.
  nul <- c(charToRaw("12"), as.raw(0))
  # Nesting of n arrays or objects, around `inner`.
  arrays <- function(n, inner = "") paste0(strrep("[", n), inner, strrep("]", n))
  objects <- function(n) paste0(strrep('{"a":', n), "1", strrep("}", n))
  bad <- list(duplicate = '{"a":1,"a":2}', cut = "[1,", empty = "", nul = nul,
              overflow = "[99999999999999999999]", trailing = "[1] x",
              deep_arrays = arrays(1025), deep_objects = objects(1025),
              deep_late = paste0('{"a":[1,2],"b":', arrays(1024, '{"c":{}}'), "}"),
              deep_mixed = arrays(512, objects(513)), deeper_than_the_library = arrays(2049))
  for (name in names(bad)) {
    expect_identical(fields(json_format(bad[[name]])), fields(json_parse(bad[[name]])), info = name)
  }
  # As deep as a read goes is formatted.
  for (deepest in list(arrays(1024), objects(1024), arrays(512, objects(512)))) {
    expect_identical(json_format(deepest, pretty = FALSE), deepest)
  }
  expect_error(json_format(), "give either")
  expect_error(json_format("1", file = "x.json"), "give either")
  expect_error(json_format("1", pretty = NA), "`pretty` must be")
})

test_that("json_format takes a file and writes one", {
  dir <- tempfile("kestle-format-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  source <- file.path(dir, "in.json.gz")
  con <- gzfile(source, "wb")
  writeLines('{"id": 1, "tags": ["a", "b"]}', con)
  close(con)
  target <- file.path(dir, "out.json")
  expect_identical(json_format(file = source, pretty = FALSE, output = target), target)
  expect_identical(readLines(target, warn = FALSE), '{"id":1,"tags":["a","b"]}')
  expect_identical(json_format(file = source), json_format(file = target))
  writeLines("[1,", file.path(dir, "bad.json"))
  e <- tryCatch(json_format(file = file.path(dir, "bad.json")), kestle_parse_error = function(e) e)
  expect_identical(e$file, file.path(dir, "bad.json"))
  expect_identical(e$code, "premature_end_of_input")
})

test_that("json_format takes a file's bytes as json_read takes them: a byte order mark skipped, no bytes refused", {
  dir <- tempfile("kestle-format-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  doc <- charToRaw('{ "a" : [1, "\u00e9"] }')
  files <- list(bom = c(bom, doc), bom_gz = c(bom, doc), empty = raw(), empty_gz = raw(),
                bom_only = bom, bom_twice = c(bom, bom, doc))
  for (name in names(files)) {
    path <- file.path(dir, paste0(name, if (endsWith(name, "_gz")) ".json.gz" else ".json"))
    con <- if (endsWith(name, "_gz")) gzfile(path, "wb") else file(path, "wb")
    writeBin(files[[name]], con)
    close(con)
    sources <- list(path = function() path, connection = function() file(path))
    for (source in names(sources)) {
      info <- paste(name, source)
      read <- tryCatch(json_read(sources[[source]]()), kestle_parse_error = function(e) e)
      got <- tryCatch(json_format(file = sources[[source]](), pretty = FALSE),
                      kestle_parse_error = function(e) e)
      if (name %in% c("bom", "bom_gz")) {
        expect_identical(got, '{"a":[1,"\u00e9"]}', info = info)
        expect_identical(json_parse(got), read, info = info)
        next
      }
      # Refused as the reader refuses it, and said to be empty where it is.
      expect_s3_class(got, "kestle_parse_error")
      expect_identical(unclass(got), unclass(read), info = info)
      if (name != "bom_twice") expect_match(conditionMessage(got), "is empty", info = info)
    }
  }
})
