# Record streams: JSON Lines files and connections, and vectors of texts.

write_bytes <- function(bytes, path = tempfile(fileext = ".ndjson")) {
  writeBin(bytes, path)
  path
}
text_bytes <- function(...) charToRaw(paste0(...))

test_that("JSON Lines are read as the format defines them", {
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  cases <- list(
    lf = list(text_bytes("1\n[2]\n"), list(1L, list(2L))),
    crlf = list(text_bytes('{"a":1}\r\n"x"\r\n'), list(list(a = 1L), "x")),
    no_final_newline = list(text_bytes("1\nnull"), list(1L, NULL)),
    bom = list(c(bom, text_bytes("1\n2\n")), list(1L, 2L)),
    empty = list(raw(0), list()),
    bom_only = list(bom, list()),
    cr_inside_is_whitespace = list(text_bytes("[1,\r2]\n"), list(list(1L, 2L)))
  )
  for (name in names(cases)) {
    path <- write_bytes(cases[[name]][[1]])
    expect_identical(ndjson_read(path), cases[[name]][[2]], info = name)
    unlink(path)
  }
})

test_that("a bad line is refused with its record number and its own place", {
  cases <- list(
    blank = list(text_bytes("1\n\n2\n"), 2L, "premature_end_of_input", 0L),
    spaces = list(text_bytes("1\n2\n   \n"), 3L, "premature_end_of_input", 3L),
    final_blank = list(text_bytes("1\n\n"), 2L, "premature_end_of_input", 0L),
    syntax = list(text_bytes('1\n{"a": x}\n3\n'), 2L, "invalid_syntax", 7L),
    two_values = list(text_bytes("1 2\n"), 1L, "end_of_input_expected", 3L),
    lone_cr = list(text_bytes("1\r2\n"), 1L, "end_of_input_expected", 3L),
    duplicate = list(text_bytes('{"a":1,"a":2}'), 1L, "duplicate_key", 10L),
    utf8 = list(c(text_bytes('1\n"'), as.raw(0xe9), text_bytes('"\n')), 2L, "invalid_utf8", 1L),
    nul = list(c(text_bytes("1\n2"), as.raw(0), text_bytes("\n3\n")), 2L, "null_character", 1L)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    path <- write_bytes(case[[1]])
    err <- expect_condition_of(ndjson_read(path), "kestle_parse_error")
    expect_identical(list(err$record, err$code, err$position, err$file),
                     list(case[[2]], case[[3]], case[[4]], path), info = name)
    expect_true(startsWith(conditionMessage(err), sprintf("%s:%d:", path, case[[2]])), info = name)
    # Blank lines are told apart from a cut record: they are not records.
    expect_identical(grepl("Hint: the line is empty or blank", conditionMessage(err)),
                     name %in% c("blank", "spaces", "final_blank"), info = name)
    unlink(path)
  }
})

test_that("only an empty or blank line is said to be one, on every road", {
  one <- '{"a":1}\n'
  # A line of spaces longer than a read block begins in one block and ends
  # in the next, as does the record cut after its spaces.
  wide <- strrep(" ", 2^20 + 4096)
  # Each file, the record refused and whether it is blank.
  cases <- list(
    empty = list(paste0(one, "\n", one), 2L, TRUE),
    spaces = list(paste0(one, " \t \n"), 2L, TRUE),
    crlf = list(paste0(one, " \r\n", one), 2L, TRUE),
    last_without_newline = list(paste0(one, "  "), 2L, TRUE),
    across_blocks = list(paste0(strrep(one, 3), wide, "\n", one), 4L, TRUE),
    cut = list(paste0(one, '{"a":\n', one), 2L, FALSE),
    cut_last = list(paste0(one, '{"a":'), 2L, FALSE),
    spaces_then_cut = list(paste0(one, "  [\n"), 2L, FALSE),
    cut_across_blocks = list(paste0(strrep(one, 3), '{"a":', wide, "\n"), 4L, FALSE)
  )
  for (name in names(cases)) {
    path <- write_bytes(charToRaw(cases[[name]][[1]]))
    reads <- list(
      list = function() ndjson_read(path),
      handler = function() ndjson_read(path, chunk_size = 1, handler = function(x) NULL),
      table = function() ndjson_read(path, as = "data.frame"),
      table_threads = function() ndjson_read(path, as = "data.frame", threads = 2),
      table_chunks = function() ndjson_read(path, as = "data.frame", chunk_size = 1,
                                            handler = function(x) NULL),
      range = function() ndjson_read(path, as = "data.frame", range = c(0, Inf)),
      check = function() stop(attr(ndjson_validate(file = path), "error"))
    )
    # A line across blocks is put together from them only on the table's
    # roads, where a refused line is found again in the block.
    if (endsWith(name, "across_blocks")) {
      reads <- reads[if (instrumented()) "table" else c("table", "table_threads", "range")]
    }
    for (read in names(reads)) {
      info <- paste(name, read)
      err <- expect_condition_of(reads[[read]](), "kestle_parse_error")
      expect_identical(list(err$code, err$record), list("premature_end_of_input", cases[[name]][[2]]),
                       info = info)
      expect_identical(grepl("Hint: the line is empty or blank", conditionMessage(err), fixed = TRUE),
                       cases[[name]][[3]], info = info)
    }
    unlink(path)
  }
})

test_that("compressed files, connections and records across read blocks", {
  records <- lapply(1:60000, function(i) list(id = i, pad = strrep("x", 80)))
  records[[30000]] <- list(long = strrep("y", 9e6)) # longer than a read block
  expected <- records
  for (i in seq_along(expected)) if (is.double(expected[[i]]$id)) expected[[i]]$id <- as.integer(i)
  path <- tempfile(fileext = ".ndjson.gz")
  on.exit(unlink(path))
  con <- gzfile(path, "wb")
  ndjson_write(records, con) # opened by the caller: written, left open
  close(con)
  expect_identical(ndjson_read(path), expected)
  expect_identical(ndjson_read(gzcon(file(path, "rb"))), expected)
  # Wherever a block ends inside one of these lines, its tail alone is a
  # valid JSON text too, but another value.
  digits <- write_bytes(text_bytes(strrep("123456789\n", 3e5)))
  on.exit(unlink(digits), add = TRUE)
  expect_identical(ndjson_read(digits), rep(list(123456789L), 3e5))
  raw_con <- rawConnection(c(text_bytes("1\n"), text_bytes("x\n")))
  err <- expect_condition_of(ndjson_read(raw_con), "kestle_parse_error")
  expect_identical(err$record, 2L)
  expect_null(err$file)
  expect_match(conditionMessage(err), "^record 2, column 1: ")
  close(raw_con)
})

test_that("a handler gets every record in chunks and the reader keeps none", {
  path <- write_bytes(text_bytes(paste0(1:7, collapse = "\n")))
  on.exit(unlink(path))
  sizes <- integer()
  seen <- list()
  n <- ndjson_read(path, handler = function(chunk) {
    sizes <<- c(sizes, length(chunk))
    seen <<- c(seen, chunk)
  }, chunk_size = 3)
  expect_identical(sizes, c(3L, 3L, 1L))
  expect_identical(seen, as.list(1:7))
  expect_identical(n, 7L)
  # Chunks before a bad record have been handled; the reader stops at it.
  writeBin(text_bytes("1\n2\n3\n4\nx\n6\n"), path)
  sizes <- integer()
  err <- expect_condition_of(ndjson_read(path, function(chunk) sizes <<- c(sizes, length(chunk)),
                                         chunk_size = 2), "kestle_parse_error")
  expect_identical(list(sizes, err$record), list(c(2L, 2L), 5L))
})

test_that("any positive chunk size is taken, and the cost of a record does not depend on it", {
  path <- write_bytes(text_bytes(paste0(1:7, collapse = "\n")))
  on.exit(unlink(path))
  sizes <- function(chunk_size) {
    out <- integer()
    ndjson_read(path, handler = function(chunk) out <<- c(out, length(chunk)),
                chunk_size = chunk_size)
    out
  }
  accepted <- list(list(1, rep(1L, 7)), list(2.5, c(3L, 3L, 1L)), list(Inf, 7L),
                   list(1e10, 7L), list(2^31, 7L), list(7L, 7L))
  for (case in accepted) expect_identical(sizes(case[[1]]), case[[2]], info = case[[1]])
  for (bad in list(0, -1, NA, NaN, "3", c(1, 2), -Inf)) {
    expect_error(sizes(bad), "`chunk_size` must be a positive number", info = deparse(bad))
  }
  # Records pending for a chunk are not copied again for each chunk handed
  # over: a chunk of one record makes no more large vectors than one chunk.
  skip_if_not(capabilities("profmem"))
  ndjson_write(as.list(1:30000), path)
  large_vectors <- function(chunk_size) {
    log <- tempfile()
    on.exit(unlink(log))
    Rprofmem(log, threshold = 1e5)
    ndjson_read(path, handler = function(chunk) NULL, chunk_size = chunk_size)
    Rprofmem(NULL)
    # The log also notes each new page of small vectors.
    sum(!startsWith(readLines(log), "new page"))
  }
  expect_lte(large_vectors(1), large_vectors(30000) + 5)
})

test_that("records written and read back are identical", {
  records <- list(list(id = 1L, tags = list("a", "b"), score = 0.1), NULL, "caf\u00e9",
                  structure(list(), names = character()), list(), TRUE, 2^53, -0.5)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  expect_identical(ndjson_write(records, path), path)
  expect_identical(ndjson_read(path), records)
  expect_identical(readLines(path, encoding = "UTF-8"), unname(ndjson_encode(records)))
  expect_identical(ndjson_parse(ndjson_encode(records)), records)
  # A refused record leaves the file as it was, and no temporary file.
  before <- readBin(path, "raw", 1e4)
  err <- expect_condition_of(ndjson_write(list(1, list(a = NA)), path), "kestle_encode_error")
  expect_identical(list(err$record, err$path, err$file), list(2L, "/a", path))
  expect_identical(readBin(path, "raw", 1e4), before)
  expect_length(list.files(dirname(path), pattern = "^\\.kestle-", all.files = TRUE), 0)
})

test_that("vectors of texts convert element by element, naming a failing element", {
  expect_identical(ndjson_parse(c(a = "1", b = '{"x":[]}')), list(a = 1L, b = list(x = list())))
  expect_identical(ndjson_parse(list(charToRaw("[1]"), charToRaw("null"))), list(list(1L), NULL))
  expect_identical(ndjson_parse(character()), list())
  expect_identical(ndjson_encode(list(a = 1L, b = list(x = NULL))), c(a = "1", b = '{"x":null}'))
  expect_identical(ndjson_encode(list()), character())
  cases <- list(
    list(quote(ndjson_parse(c("1", NA, "2"))), "kestle_parse_error", 2L, "invalid_input"),
    list(quote(ndjson_parse(c("1", "2", "["))), "kestle_parse_error", 3L, "premature_end_of_input"),
    list(quote(ndjson_parse(list(charToRaw("1"), 2))), "kestle_parse_error", 2L, "invalid_input"),
    list(quote(ndjson_encode(list(1, 2, list(1, NaN)))), "kestle_encode_error", 3L, "/1")
  )
  for (case in cases) {
    err <- expect_condition_of(eval(case[[1]]), case[[2]])
    detail <- if (case[[2]] == "kestle_parse_error") err$code else err$path
    expect_identical(list(err$index, detail), list(case[[3]], case[[4]]))
    expect_match(conditionMessage(err), sprintf("^element %d: ", case[[3]]))
  }
  expect_error(ndjson_encode(structure(list(1), class = "thing")), "list of records")
  expect_error(ndjson_parse(1:3), "character vector")
})

test_that("with na = \"null\" a missing text reads as JSON null: NULL, or a row of missing values", {
  n <- 2000L
  patterns <- list(first = 1L, last = n, everywhere = seq(1L, n, by = 3L), all = seq_len(n))
  for (name in names(patterns)) {
    missing <- seq_len(n) %in% patterns[[name]]
    x <- sprintf('{"id":%d,"tags":[%d]}', seq_len(n), seq_len(n))
    x[missing] <- NA
    ids <- ifelse(missing, NA_integer_, seq_len(n))
    as_list <- lapply(seq_len(n), function(i) if (!missing[[i]]) list(id = i, tags = list(i)))
    tags <- lapply(seq_len(n), function(i) if (!missing[[i]]) list(i))
    declared <- list(id = integer(), tags = list())
    table <- data.frame(id = ids, tags = I(tags))
    table$tags <- unclass(table$tags)
    for (threads in c(1L, 4L)) {
      info <- paste(name, threads)
      expect_identical(ndjson_parse(x, na = "null", threads = threads), as_list, info = info)
      expect_identical(ndjson_parse(as.list(x), na = "null", threads = threads), as_list, info = info)
      expect_identical(ndjson_parse(x, as = "data.frame", columns = declared, na = "null",
                                    threads = threads), table, info = info)
      if (!all(missing)) {
        expect_identical(ndjson_parse(x, as = "data.frame", na = "null", threads = threads), table,
                         info = info)
      }
    }
  }
  # A refused text is named by its place among all of them, missing ones included.
  for (as in c("list", "data.frame")) {
    err <- expect_condition_of(ndjson_parse(c(NA, "{}", NA, "[", NA), as = as, na = "null", skip = 1),
                               "kestle_parse_error")
    expect_identical(err$index, 4L, info = as)
  }
  err <- expect_condition_of(ndjson_parse(c("1", NA)), "kestle_parse_error")
  expect_match(conditionMessage(err), 'na = "null"', fixed = TRUE)
})

test_that("no exported name is also one of jsonlite's", {
  skip_if_not_installed("jsonlite")
  expect_length(intersect(getNamespaceExports("kestle"), getNamespaceExports("jsonlite")), 0)
})

test_that("a refused record is named by its place in the whole stream", {
  dir <- tempfile("kestle-places-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Written in blocks of records: the number counts from the first record.
  records <- rep(list(list(id = 1L)), 30000)
  records[[25001]] <- list(id = NA)
  path <- file.path(dir, "w.ndjson")
  err <- expect_condition_of(ndjson_write(records, path), "kestle_encode_error")
  expect_identical(list(err$record, err$file), list(25001L, path))
  # To a connection there is no file to name, and no NA field stands in.
  con <- rawConnection(raw(0), "wb")
  err <- expect_condition_of(ndjson_write(records, con), "kestle_encode_error")
  close(con)
  expect_identical(err$record, 25001L)
  expect_false("file" %in% names(unclass(err)))
  # Read in blocks of a megabyte: a bad line after the first block.
  lines <- c(rep(sprintf('{"pad":"%s"}', strrep("x", 90)), 30000), "{bad}", "1")
  path <- file.path(dir, "r.ndjson")
  writeLines(lines, path)
  err <- expect_condition_of(ndjson_read(path), "kestle_parse_error")
  expect_identical(err$record, 30001L)
  expect_true(startsWith(conditionMessage(err), sprintf("%s:30001:4: ", path)))
  # The chunks handed over before a refusal hold exactly the records before it.
  seen <- list()
  expect_condition_of(ndjson_read(path, handler = function(chunk) seen[[length(seen) + 1L]] <<- chunk,
                                  chunk_size = 1), "kestle_parse_error")
  expect_identical(length(seen), 30000L)
  expect_identical(seen[[30000]], list(list(pad = strrep("x", 90))))
})

test_that("bytes of a byte order mark inside a record are kept wherever a read block ends", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  # U+FEFF (EF BB BF) inside a string, starting exactly at the second
  # megabyte-long read block.
  block <- 1048576
  filler <- sprintf('"%s"', strrep("f", 98))
  n_filler <- (block - 200) %/% 101
  before <- block - n_filler * 101 # the bytes of the last line before the mark
  line <- paste0('"', strrep("p", before - 1), "\ufeffend\"")
  writeBin(charToRaw(paste0(paste(c(rep(filler, n_filler), line), collapse = "\n"), "\n")), path)
  at <- n_filler * 101 + before
  expect_identical(readBin(path, "raw", at + 3)[at + 1:3], as.raw(c(0xef, 0xbb, 0xbf)))
  expect_identical(at, block)
  got <- ndjson_read(path)
  expect_identical(got[[length(got)]], paste0(strrep("p", before - 1), "\ufeffend"))
})

test_that("a NUL byte that ends a record is refused wherever the record lies in a read block", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  block <- 1048576
  filler <- function(n) charToRaw(strrep(sprintf('{"pad":"%s"}\n', strrep("x", 90)), n))
  # The library stops at a NUL after a number and reports success.
  bad <- function(before, after) {
    c(charToRaw(paste0(strrep(" ", before), "1")), as.raw(0), charToRaw(strrep(" ", after)))
  }
  full <- as.integer(block %/% 100) # lines of 100 bytes that fit in the first read block
  # Lines before the bad one, the bad one, lines after it (-1: and no final newline).
  cases <- list(
    first = list(0L, bad(0, 0), 5),
    far_into_block = list(800L, bad(0, 0), 5),
    nul_before_cut = list(full, bad(10, 200), 5),
    nul_after_cut = list(full, bad(200, 0), 5),
    second_block = list(12000L, bad(0, 0), 5),
    # A line longer than the stretch searched ahead at a time.
    long_line = list(3L, bad(200000, 0), 5),
    long_line_at_cut = list(full - 1L, bad(150000, 0), 5),
    last = list(12000L, bad(0, 0), -1)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    after <- if (case[[3]] > 0) c(as.raw(10), filler(case[[3]])) else raw()
    writeBin(c(filler(case[[1]]), case[[2]], after), path)
    readers <- list(
      list = function() ndjson_read(path),
      table = function() ndjson_read(path, as = "data.frame"),
      chunks = function() ndjson_read(path, as = "data.frame", handler = function(x) NULL,
                                      chunk_size = 7)
    )
    for (reader in names(readers)) {
      err <- expect_condition_of(readers[[reader]](), "kestle_parse_error")
      expect_identical(list(err$code, err$record), list("null_character", case[[1]] + 1L),
                       info = paste(name, reader))
    }
  }
})

test_that("byte ranges read every record exactly once, whatever the cuts and the file's shape", {
  dir <- tempfile("kestle-ranges-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(3)
  records <- lapply(1:3000, function(i) list(i = i, pad = strrep("x", sample(0:300, 1))))
  records[[1500]]$pad <- strrep("y", 2.5e6) # longer than a read block
  text <- vapply(records, json_encode, "")
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  shapes <- list(
    lf = charToRaw(paste0(text, "\n", collapse = "")),
    crlf = charToRaw(paste0(text, "\r\n", collapse = "")),
    bom = c(bom, charToRaw(paste0(text, "\n", collapse = ""))),
    no_final_newline = charToRaw(paste(text, collapse = "\n"))
  )
  for (shape in names(shapes)) {
    path <- file.path(dir, paste0(shape, ".ndjson"))
    writeBin(shapes[[shape]], path)
    size <- file.size(path)
    for (trial in 1:3) {
      cuts <- sort(unique(c(0, sample.int(size - 1, 6), 1:3, size)))
      got <- unlist(lapply(seq_len(length(cuts) - 1L), function(k) {
        ndjson_read(path, range = cuts[k + 0:1])
      }), recursive = FALSE)
      expect_identical(got, records, info = paste(shape, trial))
    }
    ranges <- ndjson_ranges(path, 5)
    expect_identical(ranges$start[-1], ranges$end[-nrow(ranges)], info = shape)
    expect_identical(c(ranges$start[[1]], ranges$end[[nrow(ranges)]]), c(0, size), info = shape)
    rows <- lapply(seq_len(nrow(ranges)), function(k) {
      ndjson_read(path, range = c(ranges$start[[k]], ranges$end[[k]]), as = "data.frame",
                  columns = list(i = integer()))
    })
    expect_identical(do.call(rbind, rows)$i, 1:3000, info = shape)
    # Each cut is at a line start: the byte before it is a newline.
    before <- vapply(ranges$start[-1], function(at) readBin(path, "raw", at)[at], raw(1))
    expect_true(all(before == as.raw(10)), info = shape)
  }
})

test_that("a refusal in a range names the file and the byte where its line starts", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeBin(charToRaw('{"a":1}\n{"a":2}\n{bad}\n{"a":4}\n'), path)
  for (as in c("list", "data.frame")) {
    err <- expect_condition_of(ndjson_read(path, range = c(3, 30), as = as), "kestle_parse_error")
    expect_identical(list(err$file, err$record, err$offset), list(path, 2L, 16), info = as)
    # Printed, the place is the byte an editor can go to: the record number
    # counts from the range, and would name the file's wrong line.
    expect_true(startsWith(conditionMessage(err),
                           sprintf("%s: the line at byte 16 (record 2 of the range), column", path)),
                info = as)
    expect_false(grepl(sprintf("%s:2:", path), conditionMessage(err), fixed = TRUE), info = as)
  }
  gz <- tempfile(fileext = ".ndjson.gz")
  on.exit(unlink(gz), add = TRUE)
  ndjson_write(list(1), gz)
  con <- rawConnection(raw(0))
  on.exit(close(con), add = TRUE)
  for (call in list(quote(ndjson_read(gz, range = c(0, 10))), quote(ndjson_ranges(gz, 2)),
                    quote(ndjson_read(con, range = c(0, 1))))) {
    err <- expect_condition_of(eval(call), "kestle_file_error")
    expect_match(conditionMessage(err), "cannot seek", info = deparse(call))
  }
  # A pipe by its path is no file to cut either; one by connection that
  # was left for kestle to open is closed.
  for (code in c("ndjson_ranges('/dev/stdin', 4)", "ndjson_read('/dev/stdin', range = c(0, 4))",
                 "con <- pipe('echo 1'); try(ndjson_read(con, range = c(0, 1)), silent = TRUE); cat(sum(showConnections(all = TRUE)[, 'class'] == 'pipe'), '')",
                 "con <- pipe('echo 1'); try(ndjson_ranges(con, 2), silent = TRUE); cat(sum(showConnections(all = TRUE)[, 'class'] == 'pipe'), '')")) {
    out <- run_child(child_outcome(code), setup = "exec < <(echo '{}')")
    expect_match(out[[length(out)]], "^(0 )?kestle_file_error cannot (read|cut) '/dev/stdin': only a regular file|^0 ok",
                 info = code)
  }
  expect_error(ndjson_read(path, range = c(5, 1)), "`range` must be")
})

test_that("a range takes the lines that start in it, to the byte, and its end may lie past the file", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  # Lines of 8 bytes: they start at 0, 8, 16 and 24.
  writeBin(charToRaw('{"a":1}\n{"a":2}\n{"a":3}\n{"a":4}\n'), path)
  a <- function(...) lapply(c(...), function(v) list(a = v))
  cases <- list(
    list(c(8, 16), a(2L)),
    list(c(7, 16), a(2L)),
    list(c(9, 17), a(3L)),
    list(c(8, 8), list()),
    list(c(9, 16), list()),
    list(c(32, 32), list()),
    list(c(0, 2^63), a(1:4)),
    list(c(16, 1e19), a(3:4)),
    list(c(0, .Machine$double.xmax), a(1:4)),
    list(c(24, Inf), a(4L)),
    list(c(2^63, Inf), list())
  )
  for (case in cases) {
    for (as in c("list", "data.frame")) {
      got <- ndjson_read(path, range = case[[1]], as = as)
      want <- if (as == "list") case[[2]] else ndjson_parse(vapply(case[[2]], json_encode, ""), as = as)
      expect_identical(got, want, info = paste(toString(case[[1]]), as))
    }
  }
  for (bad in list(c(0.5, 8), c(0, 8.5), c(-8, 8), c(16, 8), c(Inf, Inf), c(NA, 8), 8)) {
    expect_error(ndjson_read(path, range = bad), "`range` must be", info = toString(bad))
  }
  # Cut into as many ranges as asked, or as the file has lines: each holds
  # a line, and together they cover the file.
  for (n in c(1, 2, 3, 4, 5, 31, 1e6, Inf)) {
    ranges <- ndjson_ranges(path, n)
    expect_true(all(ranges$end > ranges$start), info = n)
    expect_identical(c(ranges$start, 32), c(0, ranges$end), info = n)
    expect_identical(nrow(ranges), as.integer(min(n, 4)), info = n)
  }
})

test_that("workers of a socket cluster read their own ranges", {
  cluster <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
  skip_if(is.null(cluster), "no socket cluster here")
  on.exit(parallel::stopCluster(cluster))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path), add = TRUE)
  ndjson_write(lapply(1:20000, function(i) list(i = i)), path)
  ranges <- ndjson_ranges(path, 2)
  parallel::clusterCall(cluster, function(lib) .libPaths(c(lib, .libPaths())), .libPaths()[[1]])
  sums <- parallel::parLapply(cluster, seq_len(nrow(ranges)), function(k, path, ranges) {
    total <- 0
    kestle::ndjson_read(path, range = c(ranges$start[[k]], ranges$end[[k]]), as = "data.frame",
                        handler = function(df) total <<- total + sum(df$i))
    total
  }, path, ranges)
  expect_identical(sum(unlist(sums)), sum(as.numeric(1:20000)))
  expect_length(sums, 2)
})
