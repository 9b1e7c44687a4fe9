# The fields of the refusal a call raises, or "none".
refusal <- function(expr) {
  e <- tryCatch({
    force(expr)
    NULL
  }, kestle_parse_error = function(e) e)
  if (is.null(e)) return("none")
  fields <- unclass(e)
  fields$call <- NULL
  fields[order(names(fields))]
}

verdict_refusal <- function(v) {
  expect_type(v, "logical")
  if (isTRUE(v)) return("none")
  expect_false(v)
  refusal(stop(attr(v, "error")))
}

test_that("the checks refuse what the readers refuse, with the same fields", {
  # Each refusal code a reader raises, and what it is given with.
  cases <- list(
    invalid_syntax = list(text = "[1,]"),
    premature_end_of_input = list(text = '{"a":'),
    end_of_input_expected = list(text = "1 2"),
    duplicate_key = list(text = '{"a":1,"a":2}'),
    null_character = list(text = c(charToRaw("12"), as.raw(0))),
    invalid_utf8 = list(text = as.raw(c(0x22, 0xc3, 0x28, 0x22))),
    numeric_overflow = list(text = "[1e999]"),
    integer_precision = list(text = '{"id":9007199254740993}'),
    depth_limit = list(text = paste0(strrep("[", 1025), strrep("]", 1025))),
    not_an_object = list(text = "[1]", args = list(as = "data.frame")),
    not_an_array = list(text = '{"a":1}', args = list(as = "data.frame")),
    column_type = list(text = '[{"a":1},{"a":"x"}]',
                       args = list(as = "data.frame", columns = list(a = integer()))),
    pointer_not_found = list(text = '{"a":1}', args = list(at = "/b")),
    valid = list(text = '{"id":9007199254740993}', args = list(bigint = "string"))
  )
  dir <- tempfile("kestle-validate-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (code in names(cases)) {
    text <- cases[[code]]$text
    args <- cases[[code]]$args
    path <- file.path(dir, paste0(code, ".json"))
    writeBin(if (is.raw(text)) text else charToRaw(text), path)
    read <- refusal(do.call(json_read, c(list(path), args)))
    expect_identical(if (is.list(read)) read$code else read, if (code == "valid") "none" else code,
                     info = code)
    expect_identical(verdict_refusal(do.call(json_validate, c(list(file = path), args))), read,
                     info = code)
    expect_identical(verdict_refusal(do.call(json_validate, c(list(text), args))),
                     refusal(do.call(json_parse, c(list(text), args))), info = code)
    # The same text as the second record of JSON Lines.
    lines <- c(charToRaw('{"ok":true}\n'), if (is.raw(text)) text else charToRaw(text))
    writeBin(lines, path)
    expect_identical(verdict_refusal(do.call(ndjson_validate, c(list(file = path), args))),
                     refusal(do.call(ndjson_read, c(list(path), args))), info = code)
    records <- list(charToRaw('{"ok":true}'), if (is.raw(text)) text else charToRaw(text))
    expect_identical(verdict_refusal(do.call(ndjson_validate, c(list(records), args))),
                     refusal(do.call(ndjson_parse, c(list(records), args))), info = code)
  }
})

test_that("a check of a file finds a refusal past many chunks, and a file error stays an error", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c(rep('{"a":[1,2,3]}', 30000), "{"), path)
  v <- ndjson_validate(file = path, chunk_size = 100)
  expect_identical(attr(v, "error")$record, 30001L)
  expect_true(ndjson_validate(c('{"a":1}', "[]")))
  expect_error(json_validate(file = file.path(path, "missing")), class = "kestle_file_error")
  expect_error(json_validate(), "give either")
  expect_error(ndjson_validate("1", file = path), "give either")
})

test_that("a check of many records gives every refused one, in texts, files and connections", {
  bad <- c("12" = "[1,]", "13" = '{"a":', "14" = '{"a":1,"a":2}', "400" = '{"id":9007199254740993}',
           "401" = "1 2", "999" = '"\\u0000"', "1000" = "", "2999" = "[1,]")
  # Enough texts of padding that a file of them spans several read blocks.
  x <- c(rep('{"id":1,"tags":["a"]}', 1000), rep(sprintf('{"pad":"%s"}', strrep("p", 2000)), 2000))
  x[as.integer(names(bad))] <- bad
  # Each refused text on its own, as the reader refuses it.
  fields <- c("code", "message", "line", "column", "position", "path")
  alone <- lapply(bad, function(text) {
    e <- tryCatch(ndjson_parse(text), kestle_parse_error = identity)
    as.data.frame(unclass(e)[fields])
  })
  want <- cbind(record = as.integer(names(bad)), do.call(rbind, alone))
  rownames(want) <- NULL
  path <- tempfile(fileext = ".ndjson.gz")
  on.exit(unlink(c(path, sub("[.]gz$", "", path))))
  con <- gzfile(path, "w")
  writeLines(x, con)
  close(con)
  verdicts <- list(texts = ndjson_validate(x), raw = ndjson_validate(lapply(x, charToRaw)),
                   file = ndjson_validate(file = path), connection = ndjson_validate(file = gzfile(path)),
                   texts_limit = ndjson_validate(x, max_problems = 3),
                   file_limit = ndjson_validate(file = path, max_problems = 3),
                   none = ndjson_validate(x, max_problems = 0))
  for (name in names(verdicts)) {
    v <- verdicts[[name]]
    rows <- if (endsWith(name, "limit")) 3L else if (name == "none") 0L else nrow(want)
    expect_false(v, info = name)
    expect_identical(attr(v, "problems"), want[seq_len(rows), ], info = name)
    expect_identical(attr(v, "total"), nrow(want), info = name)
  }
  expect_identical(attr(verdicts$texts, "error"),
                   tryCatch(ndjson_parse(x), kestle_parse_error = identity))
  expect_identical(attr(verdicts$file, "error"),
                   tryCatch(ndjson_read(path), kestle_parse_error = identity))
  # Records are counted in the whole stream, skipped ones included; a
  # table's refusals are those of its declared columns too.
  table <- c('{"id":1}', '{"id":"x"}', '"x"', '{"id":2}', '{"id":1.5}')
  path <- sub("[.]gz$", "", path)
  writeLines(table, path)
  for (v in list(ndjson_validate(table, as = "data.frame", columns = list(id = integer()), skip = 1),
                 ndjson_validate(file = path, as = "data.frame", columns = list(id = integer()), skip = 1))) {
    expect_identical(attr(v, "problems")[c("record", "code", "path")],
                     data.frame(record = c(2L, 3L, 5L), code = c("column_type", "not_an_object", "column_type"),
                                path = c("/id", "", "/id")))
  }
  expect_true(ndjson_validate(file = path, n_max = 1))
  expect_error(ndjson_validate(x, max_problems = -1), "max_problems")
})

# The thread counts a check on threads is compared at; the fewest where the
# run is long already.
check_threads_counts <- function() {
  if (identical(Sys.getenv("NOT_CRAN"), "true") && !instrumented()) c(2L, 3L, 8L, 15L, 64L) else 2L
}

# A check of a source (a path, or a connection made for the call and closed).
check_source <- function(source, args, th) {
  input <- source()
  on.exit(if (inherits(input, "connection")) close(input))
  do.call(ndjson_validate, c(list(file = input, threads = th), args))
}

test_that("a check of a file on threads finds every refusal one thread finds, in any window", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  set.seed(7)
  x <- sprintf('{"id":%d,"s":"%s"}', 1:400, strrep("v", sample(c(3L, 40L, 300L, 3000L), 400L, replace = TRUE)))
  # Refusals early, two side by side in one task, a blank line, one that
  # only the conversion refuses (a big integer), one past a record longer
  # than a block, and the last line.
  bad <- c("3" = "[1,]", "150" = '{"a":', "151" = "1 2", "220" = "  ", "300" = '{"id":9007199254740993}',
           "302" = '{"a":1,"a":2}', "400" = "{")
  x[as.integer(names(bad))] <- bad
  x[[301L]] <- sprintf('{"long":"%s"}', strrep("w", 20000L))
  path <- tempfile(fileext = ".jsonl")
  on.exit(unlink(path), add = TRUE)
  writeLines(x, path)
  cases <- list(all = list(), limit = list(max_problems = 2), window = list(skip = 149, n_max = 152),
                tail = list(skip = 300))
  sources <- list(file = function() path, raw = function() rawConnection(readBin(path, "raw", 1e6)))
  threads <- check_threads_counts()
  for (name in names(cases)) for (kind in names(sources)) {
    args <- cases[[name]]
    want <- check_source(sources[[kind]], args, 1L)
    first <- if (is.null(args$skip)) 0 else args$skip
    last <- first + if (is.null(args$n_max)) Inf else args$n_max
    records <- as.integer(names(bad))
    records <- records[records > first & records <= last]
    # The account: the refused records the fixture was made with.
    expect_identical(attr(want, "total"), length(records), info = name)
    expect_identical(attr(want, "problems")$record, head(records, if (name == "limit") 2L else Inf),
                     info = name)
    for (th in threads) {
      expect_identical(check_source(sources[[kind]], args, th), want, info = paste(name, kind, th))
    }
  }
})

test_that("a table check of a file on threads gives every refusal, each as a table of the record alone", {
  old <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(old))
  set.seed(11)
  x <- sprintf('{"id":%d,"s":"%s"}', 1:400, strrep("v", sample(c(3L, 40L, 300L, 3000L), 400L, replace = TRUE)))
  # Refusals early, two side by side in one task, a blank line, a big
  # integer, a value only a declared column refuses, one past a record
  # longer than a block, and the last line; a column changing its kind is
  # no refusal.
  x[c(3L, 150L, 151L, 220L, 300L, 302L, 303L, 400L)] <-
    c("[1]", '{"a":', '"x"', "  ", '{"id":9007199254740993}', '{"id":"x"}', '{"id":1,"id":2}', "{")
  x[[301L]] <- sprintf('{"long":"%s"}', strrep("w", 20000L))
  path <- tempfile(fileext = ".jsonl")
  on.exit(unlink(path), add = TRUE)
  writeLines(x, path)
  table <- list(as = "data.frame")
  declared <- list(as = "data.frame", columns = list(id = integer(), s = character()))
  cases <- list(all = table, declared = declared, bigint = c(table, list(bigint = "string")),
                limit = c(declared, list(max_problems = 3)), window = c(table, list(skip = 149, n_max = 2)),
                long = c(declared, list(skip = 200, n_max = 102)), tail = c(table, list(skip = 300)),
                range = c(table, list(range = c(nchar(x[[1L]]) + 1, 1e9))))
  sources <- list(file = function() path, raw = function() rawConnection(readBin(path, "raw", 1e6)))
  threads <- check_threads_counts()
  fields <- c("code", "message", "line", "column", "position", "path")
  for (name in names(cases)) {
    args <- cases[[name]]
    first <- if (is.null(args$skip)) 0L else as.integer(args$skip)
    last <- min(length(x), first + if (is.null(args$n_max)) Inf else args$n_max)
    # A range's records are counted from its first line; a connection has none.
    before <- if (is.null(args$range)) 0L else 1L
    first <- first + before
    # The account: each record of the window read alone as a table.
    parse <- args[setdiff(names(args), c("skip", "n_max", "max_problems", "range"))]
    alone <- lapply(x[seq_len(last - first) + first], function(text) {
      tryCatch({
        do.call(ndjson_parse, c(list(text), parse))
        NULL
      }, kestle_parse_error = function(e) as.data.frame(unclass(e)[fields]))
    })
    refused <- which(!vapply(alone, is.null, NA))
    want <- cbind(record = first - before + refused, do.call(rbind, alone[refused]))
    keep <- if (is.null(args$max_problems)) nrow(want) else args$max_problems
    for (kind in if (is.null(args$range)) names(sources) else "file") {
      one <- check_source(sources[[kind]], args, 1L)
      expect_identical(attr(one, "problems"), want[seq_len(keep), ], info = paste(name, kind))
      expect_identical(attr(one, "total"), nrow(want), info = paste(name, kind))
      for (th in threads) {
        expect_identical(check_source(sources[[kind]], args, th), one, info = paste(name, kind, th))
      }
    }
  }
})
