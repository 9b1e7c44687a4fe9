# How failures print, and where they say they are. The fields keep their
# own values; only the printed form adds the place and a hint.

test_that("printed parse errors name the place", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeBin(charToRaw("[1,\n 2,\n x]"), path)
  lines_path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(lines_path), add = TRUE)
  writeBin(charToRaw('1\n{"a": x}\n'), lines_path)
  long_key <- strrep("k", 300)
  cases <- list(
    list(quote(json_parse("[1,\n 2,\n x]")),
         "invalid token near 'x' at line 3, column 2 (byte 10)"),
    list(quote(json_read(path)), sprintf("%s:3:2: invalid token near 'x'", path)),
    # A JSON Lines file: the record, then the column within its line.
    list(quote(ndjson_read(lines_path)), sprintf("%s:2:7: invalid token near 'x'", lines_path)),
    list(quote(json_parse(NA_character_)), "input is NA"),
    list(quote(json_parse(c(charToRaw("[1"), as.raw(0), charToRaw("]")))),
         "input contains a NUL byte at byte 2"),
    list(quote(json_parse('{"a":[0,9007199254740993]}')), paste0(
      "integer 9007199254740993 at \"/a/1\" is outside the safe range for an R double ",
      "(magnitude above 2^53)\nHint: a double cannot hold every integer beyond 2^53: ",
      "bigint = \"string\" reads such integers as their exact digits, bigint = \"integer64\" as ",
      "bit64::integer64.")),
    # Where the message was cut before the pointer, the pointer follows,
    # itself cut: a key may be megabytes long.
    list(quote(json_parse(sprintf('{"%s":9007199254740993}', long_key))),
         sprintf("\nJSON Pointer: /%s\\.\\.\\. \\(cut; the path field holds all 301 bytes\\)$",
                 strrep("k", 199)))
  )
  for (case in cases) {
    err <- expect_condition_of(eval(case[[1]]), "kestle_parse_error")
    if (startsWith(case[[2]], "\n")) {
      expect_match(conditionMessage(err), case[[2]])
    } else {
      expect_identical(conditionMessage(err), case[[2]])
    }
    # print() and a top-level stop() show the same form.
    expect_identical(capture.output(print(err)),
                     strsplit(sprintf("<kestle_parse_error: %s>", conditionMessage(err)), "\n")[[1]])
  }
  expect_identical(expect_condition_of(json_read(path), "kestle_parse_error")$message,
                   "invalid token near 'x'")
  # The field keeps the whole pointer.
  err <- expect_condition_of(json_parse(sprintf('{"%s":9007199254740993}', long_key)),
                             "kestle_parse_error")
  expect_identical(err$path, paste0("/", long_key))
})

test_that("encode refusals carry the JSON Pointer of the refused value", {
  refusals <- list(
    list(NA, "", "cannot encode NA in JSON"),
    list(list(1, list(2, NaN)), "/1/1", "cannot encode NaN in JSON"),
    list(c(1, 2, Inf), "/2", "cannot encode a non-finite number in JSON"),
    list(list(records = list(list(), list(when = Sys.Date()))), "/records/1/when",
         "cannot encode a classed object in JSON"),
    list(list(`a/b` = list(`m~n` = c(x = 1))), "/a~1b/m~0n",
         "cannot encode a named atomic vector (use a named list for an object)"),
    list(list(a = list(1, list(a = 1, a = 2))), "/a/1", 'duplicate object key: "a"'),
    list(list(list(1i)), "/0/0", "cannot encode value of type complex in JSON")
  )
  for (case in refusals) {
    err <- expect_encode_failure(case[[1]], case[[3]], path = case[[2]], info = case[[2]])
    at <- if (nzchar(case[[2]])) paste("at", case[[2]]) else "at the root"
    expect_identical(strsplit(conditionMessage(err), "\n")[[1]][[1]],
                     paste(case[[3]], at), info = case[[2]])
  }
  # Under a key of a megabyte the printed pointer is cut; the field is whole.
  key <- strrep("\u00e9", 5e5)
  err <- expect_encode_failure(structure(list(list(NA)), names = key), "cannot encode NA in JSON",
                               path = paste0("/", key, "/0"))
  expect_identical(strsplit(conditionMessage(err), "\n")[[1]][[1]], sprintf(
    "cannot encode NA in JSON at /%s... (cut; the path field holds all 1000003 bytes)",
    strrep("\u00e9", 199)))
})

test_that("refusals with a known remedy print a hint", {
  cases <- list(
    list(list(when = Sys.Date()), "<Date>: write it as text with format\\(x\\)"),
    list(list(Sys.time()), "<POSIXct/POSIXt>: .*format\\(x, "),
    list(list(as.POSIXlt(Sys.time())), "<POSIXlt/POSIXt>: .*format\\(x, "),
    list(factor("a"), "<factor>: as.character\\(x\\)"),
    list(local({
      df <- data.frame(id = 1:2)
      df$inner <- data.frame(a = 1:2)
      df
    }), "<data.frame>: .*a member of its own"),
    list(structure(list(), class = "thing"), "<thing>: .*the class's own methods"),
    list(list(1, NA), "JSON has no NA"),
    list(NaN, "JSON has no NaN or infinity"),
    list(list(1, -Inf), "JSON has no NaN or infinity"),
    list(c(a = 1), "as.list\\(x\\)")
  )
  for (case in cases) {
    err <- expect_condition_of(json_encode(case[[1]]), "kestle_encode_error")
    expect_match(conditionMessage(err), paste0("\nHint: ", case[[2]]))
    expect_false(grepl("Hint", err$message))
  }
  err <- expect_condition_of(json_encode(list(a = 1, a = 2)), "kestle_encode_error")
  expect_false(grepl("Hint", conditionMessage(err)))
  expect_identical(expect_condition_of(json_encode(factor("a")), "kestle_encode_error")$value_class,
                   "factor")
})

test_that("parse errors a user meets first print a hint, and keep the library's text", {
  cases <- list(
    nul = list('["a\\u0000b"]', "remove the escape from the text, or replace it"),
    wide = list('{"a":[-9007199254740993]}', 'bigint = "string".*bigint = "integer64"'),
    # Beyond 64 bits no `bigint` keeps it.
    none_beyond_64_bits = list("[99999999999999999999]", NULL),
    comma_object = list('{"host": "x" "port": 1}', "a comma may be missing"),
    comma_array = list("[1 2]", "a comma may be missing"),
    json_lines = list('{"a":1}\n{"a":2}\n', "JSON Lines are read with ndjson_read"),
    json_lines_crlf = list('1\r\n2', "JSON Lines are read with ndjson_read"),
    none_one_line = list('{"a":1} {"a":2}', NULL),
    none = list("[1,]", NULL),
    none_syntax = list("{1}", NULL)
  )
  for (name in names(cases)) {
    err <- expect_condition_of(json_parse(cases[[name]][[1]]), "kestle_parse_error")
    hint <- cases[[name]][[2]]
    if (is.null(hint)) {
      expect_false(grepl("Hint:", conditionMessage(err)), info = name)
    } else {
      expect_match(conditionMessage(err), paste0("\nHint: .*", hint), info = name)
    }
    expect_false(grepl("Hint", err$message), info = name)
  }
  expect_match(expect_condition_of(json_parse('"\\u0000"'), "kestle_parse_error")$message,
               "JSON_ALLOW_NUL", fixed = TRUE)
})

test_that("the printed form of \\u0000 speaks of R strings, on every reader", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c('{"a":1}', '{"a":"x\\u0000"}'), path)
  reads <- list(
    text = list(quote(json_parse('["\\u0000"]')), ""),
    table = list(quote(json_parse('[{"a":"\\u0000"}]', as = "data.frame")), ""),
    element = list(quote(ndjson_parse(c("1", '"\\u0000"'))), "element 2: "),
    record = list(quote(ndjson_read(path)), paste0(path, ":2:14: ")),
    check = list(quote(stop(attr(json_validate('"\\u0000"'), "error"))), "")
  )
  for (name in names(reads)) {
    err <- expect_condition_of(eval(reads[[name]][[1]]), "kestle_parse_error")
    shown <- conditionMessage(err)
    expect_true(startsWith(shown, paste0(reads[[name]][[2]],
                                         "an R string cannot hold the character NUL")), info = name)
    expect_false(grepl("JSON_ALLOW_NUL", shown, fixed = TRUE), info = name)
    # The field keeps the library's text.
    expect_true(startsWith(err$message, "\\u0000 is not allowed without JSON_ALLOW_NUL"), info = name)
  }
})

test_that("a text that names a file is refused as JSON, with a hint naming the file's reader", {
  dir <- tempfile("kestle-named-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "data.json")
  writeLines('{"a":1}', path)
  missing_path <- file.path(dir, "none.json")
  # Each read, and the reader its hint names (NULL: no hint).
  reads <- list(
    parse = list(function() json_parse(path), sprintf('json_read("%s")', path)),
    table = list(function() json_parse(path, as = "data.frame"), sprintf('json_read("%s")', path)),
    validate = list(function() stop(attr(json_validate(path), "error")),
                    sprintf('json_validate(file = "%s")', path)),
    format = list(function() json_format(path), sprintf('json_format(file = "%s")', path)),
    records = list(function() ndjson_parse(path), sprintf('ndjson_read("%s")', path)),
    records_table = list(function() ndjson_parse(c('{"a":1}', path), as = "data.frame", skip = 1),
                         sprintf('ndjson_read("%s")', path)),
    check_records = list(function() stop(attr(ndjson_validate(path), "error")),
                         sprintf('ndjson_validate(file = "%s")', path)),
    no_such_file = list(function() json_parse(missing_path), NULL),
    a_folder = list(function() json_parse(dir), NULL),
    other_element = list(function() ndjson_parse(c("x", path)), NULL)
  )
  for (name in names(reads)) {
    err <- expect_condition_of(reads[[name]][[1]](), "kestle_parse_error")
    # The refusal stays what it is: the text is not read as a path.
    expect_identical(err$code, "invalid_syntax", info = name)
    hint <- reads[[name]][[2]]
    shown <- conditionMessage(err)
    if (is.null(hint)) {
      expect_false(grepl("Hint:", shown, fixed = TRUE), info = name)
    } else {
      shown_hint <- strsplit(shown, "\nHint: ", fixed = TRUE)[[1]][-1]
      expect_true(length(shown_hint) == 1L && grepl(hint, shown_hint, fixed = TRUE), info = name)
      expect_identical(err$named_file, path, info = name)
    }
  }
})

test_that("file failures are kestle conditions that leave nothing behind", {
  dir <- tempfile("kestle-files-")
  dir.create(file.path(dir, "target.json"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE))
  leftovers <- function() list.files(dir, all.files = TRUE, recursive = TRUE, include.dirs = TRUE, no.. = TRUE)
  missing_dir <- file.path(dir, "no-such-dir", "x.json")
  cases <- list(
    list(quote(json_read(file.path(dir, "nope.json"))), file.path(dir, "nope.json"),
         "no such file"),
    list(quote(json_read(dir)), dir, "it is a directory"),
    list(quote(ndjson_read(file.path(dir, "nope.json"))), file.path(dir, "nope.json"),
         "no such file"),
    list(quote(json_write(1, file.path(dir, "target.json"))), file.path(dir, "target.json"),
         "it is a directory"),
    list(quote(json_write(1, missing_dir)), missing_dir, "its folder does not exist"),
    list(quote(ndjson_write(list(1), missing_dir)), missing_dir, "its folder does not exist")
  )
  for (case in cases) {
    err <- expect_condition_of(eval(case[[1]]), "kestle_file_error")
    expect_s3_class(err, c("kestle_file_error", "kestle_error", "error", "condition"), exact = TRUE)
    expect_identical(err$path, case[[2]])
    expect_null(err$call)
    expect_identical(conditionMessage(err), sprintf("cannot %s '%s': %s",
      if (grepl("read", deparse(case[[1]]))) "read" else "write", case[[2]], case[[3]]))
    expect_identical(leftovers(), "target.json")
  }
})

test_that("a folder that cannot be written to fails without a trace", {
  dir <- tempfile("kestle-readonly-")
  dir.create(dir)
  on.exit({
    Sys.chmod(dir, "0755")
    unlink(dir, recursive = TRUE)
  })
  target <- file.path(dir, "x.json")
  writeLines("old", target)
  Sys.chmod(dir, "0555")
  skip_if(file.create(file.path(dir, "probe")), "this user may write into read-only folders")
  err <- expect_condition_of(json_write(list(1), target), "kestle_file_error")
  expect_identical(err$path, target)
  expect_false(grepl(".kestle-", conditionMessage(err), fixed = TRUE))
  expect_identical(readLines(target), "old")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "x.json")
})

test_that("a refusal raised by a handler passes through every reader untouched", {
  inner <- tempfile(fileext = ".json")
  lines <- tempfile(fileext = ".ndjson")
  array <- tempfile(fileext = ".json")
  on.exit(unlink(c(inner, lines, array)))
  writeLines("[1, 2,, 3]", inner)
  writeLines(c('{"a":1}', '{"a":2}', '{"a":3}'), lines)
  writeLines('[{"a":1},{"a":2},{"a":3}]', array)
  failing <- list(
    parse = function() json_parse("[1,"),
    streamed = function() json_read(inner, handler = function(x) NULL, chunk_size = 1),
    encode = function() json_encode(NA))
  readers <- list(
    lines = function(h) ndjson_read(lines, handler = h, chunk_size = 1),
    lines_table = function(h) ndjson_read(lines, handler = h, chunk_size = 1, as = "data.frame"),
    array = function(h) json_read(array, handler = h, chunk_size = 1),
    array_table = function(h) json_read(array, handler = h, chunk_size = 1, as = "data.frame"))
  for (f in names(failing)) {
    alone <- tryCatch(failing[[f]](), error = identity)
    for (r in names(readers)) {
      got <- tryCatch(readers[[r]](function(x) failing[[f]]()), error = identity)
      expect_identical(got, alone, info = paste(f, "in", r))
    }
  }
})
