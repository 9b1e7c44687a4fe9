# An array read element by element through a handler is the array read
# whole, handed in chunks; a refusal names its place in the whole file and
# how many elements were handed before it.

# The chunks a streamed read hands to its handler.
streamed <- function(file, ...) {
  got <- list()
  n <- json_read(file, handler = function(x) got[[length(got) + 1L]] <<- x, ...)
  list(n = n, chunks = got)
}

test_that("an array streamed in chunks is the array read whole, across block cuts", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  block <- 1048576
  # A text that puts `value` across the first cut between blocks.
  across_cut <- function(value, before = 3L) {
    pad <- strrep(" ", block - 1L - nchar("[1,", "bytes") - before)
    paste0("[1,", pad, value, ', {"last": true}]')
  }
  texts <- list(
    empty = "[]",
    spaced = " \n[ \t1 ,\r\n\"a\" , null,true,[1,[]],{\"a\":{}}, -0.5e3 ]\n ",
    bom = "\ufeff[1,2]",
    records = paste0("[", paste(sprintf('{"id":%d,"name":"n%d","v":%d.5}', 1:50000, 1:50000,
                                        1:50000), collapse = ","), "]"),
    number_cut = across_cut("123456789"),
    string_cut = across_cut('"abcdef"'),
    literal_cut = across_cut("false", 2L),
    object_cut = across_cut('{"a":[1,2,{"b":"c"}]}', 5L),
    # An element longer than two blocks.
    long_element = paste0('[{"s":"', strrep("x", 2.5 * block), '"}, 2]')
  )
  for (name in names(texts)) {
    writeBin(charToRaw(enc2utf8(texts[[name]])), path)
    whole <- json_read(path)
    # A chunk of one element costs a handler call each: 3 stands for it
    # where every call costs fifty times more.
    for (size in if (instrumented()) c(3, 10000) else c(1, 3, 10000)) {
      got <- streamed(path, chunk_size = size)
      info <- paste(name, size)
      expect_identical(got$n, as.double(length(whole)), info = info)
      expect_true(all(lengths(got$chunks) <= size), info = info)
      expect_identical(do.call(c, c(list(list()), got$chunks)), whole, info = info)
    }
  }
  # Tables, with columns and bigint as every reader takes them.
  writeLines(texts$records, path)
  whole <- json_read(path, as = "data.frame")
  got <- streamed(path, as = "data.frame", chunk_size = 7000)
  expect_identical(vapply(got$chunks, nrow, 1L), c(rep(7000L, 7), 1000L))
  expect_identical(do.call(rbind, got$chunks), whole)
  writeLines('[{"id": 9007199254740993, "x": 1}, {"id": 1}]', path)
  got <- streamed(path, as = "data.frame", bigint = "string", columns = list(x = double()))
  expect_identical(got$chunks[[1]], data.frame(x = c(1, NA)))
  got <- streamed(path, as = "data.frame", bigint = "string")
  expect_identical(got$chunks[[1]], data.frame(id = c("9007199254740993", "1"), x = c(1L, NA)))
})

test_that("compressed files and connections are streamed as plain files are", {
  records <- paste0("[", paste(sprintf('{"i":%d}', 1:3000), collapse = ",\n"), "]")
  whole <- json_parse(records)
  for (ext in c(".json.gz", ".json.bz2", ".json.xz")) {
    path <- tempfile(fileext = ext)
    con <- switch(ext, .json.gz = gzfile(path, "wb"), .json.bz2 = bzfile(path, "wb"), xzfile(path, "wb"))
    writeLines(records, con)
    close(con)
    expect_identical(do.call(c, streamed(path, chunk_size = 1000)$chunks), whole, info = ext)
    expect_identical(do.call(c, streamed(gzfile(path), chunk_size = 1000)$chunks), whole, info = ext)
    unlink(path)
  }
  # Connections that the caller opened stay the caller's.
  for (con in list(rawConnection(charToRaw(records)), textConnection(records))) {
    expect_identical(do.call(c, streamed(con, chunk_size = 1000)$chunks), whole)
    close(con)
  }
})

test_that("a streamed refusal is the whole read's, with the same code and place", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  block <- 1048576
  nul <- "\u0001"
  # Text that puts `value` right at the first cut between blocks, the cut
  # `into` bytes inside it.
  at_cut <- function(value, into, after = ', {"last": true}]') {
    paste0("[1,", strrep(" ", block - 3L - into), value, after)
  }
  texts <- list(
    nul_after_number = paste0("[1,2,3", nul, ",4]"),
    nul_after_literal = paste0("[1,true", nul, ",4]"),
    nul_in_nested = paste0("[1,[2", nul, "],4]"),
    # A whole read refuses a NUL the library drops only once all has loaded:
    # a later load failure comes first, at the place the library counts.
    nul_then_failure = paste0("[1,2", nul, ",[3", nul, "], tru]"),
    nul_then_more = paste0("[1,2", nul, ",3,\n[4", nul, "],", strrep("5,", 2000), "6]"),
    # An element holding a dropped NUL that ends at the block's end is
    # loaded again with more bytes: its NUL is counted once.
    nul_element_at_cut = at_cut(paste0("[1", nul, "]"), 4L, ", tru]"),
    nul_after_string = paste0('[1,"a"', nul, ",4]"),
    nul_after_blank = paste0("[1,2 ", nul, ",4]"),
    nul_in_string = paste0('[1,"a', nul, '"]'),
    nul_first = paste0("[", nul, "1]"),
    nul_root = paste0(nul, "[1]"),
    no_value_root = " xyz [1]",
    nul_after_end = paste0("[1]", nul),
    missing_comma_literal = "[1 true]",
    missing_comma_string = '[1,\n "ab" "cd"]',
    missing_comma_number = "[1 23]",
    missing_comma_object = '[{"a":1} {"b":2}]',
    garbage_after = "[1,2] xyz",
    bracket_after = "[1,2]]",
    multibyte_cut = at_cut('"caf\u00e9"', 5L),
    multibyte_cut_refused = at_cut('"caf\u00e9', 5L, "\xff\"]"),
    escape_cut = at_cut('"a\\u00e9"', 4L),
    garbage_cut = at_cut("]", 0L, " xyz"),
    missing_comma_cut = at_cut('1 "abc', 4L, 'def"]'),
    # Inside an element: a refusal on a later line of it, and one after
    # text that is not ASCII on its line.
    later_line = '[{"x":1},\n {"a":\n   [1, 2,, 3]}]',
    after_multibyte = '[{"x":1}, {"caf\u00e9 cr\u00e8me": tru}]',
    blank_only = "  \n \t ",
    # The depth limit, to the level, which a table read refuses as a list
    # read does: the innermost array at depth 1024 is refused, at 1023 read.
    deep = paste0('[{"a":', strrep("[", 1023), strrep("]", 1023), "}]"),
    not_too_deep = paste0('[{"a":', strrep("[", 1022), strrep("]", 1022), "}]")
  )
  tables <- c("missing_comma_object", "later_line", "after_multibyte", "blank_only", "deep",
              "not_too_deep")
  # What a read says: its refusal's code and place, or that it read.
  place <- function(e) {
    if (!inherits(e, "condition")) return("read")
    sprintf("%s at %s:%s, byte %s", e$code, e$line, e$column, format(e$position))
  }
  for (name in names(texts)) {
    bytes <- charToRaw(enc2utf8(texts[[name]]))
    bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    # As tables too where every element is an object (a table refuses any
    # other element as it converts it, before a later one is loaded).
    for (as in c("list", if (name %in% tables) "data.frame")) {
      whole <- place(tryCatch(json_read(path, as = as), kestle_parse_error = identity))
      for (size in c(1, 1000)) {
        got <- tryCatch(json_read(path, as = as, handler = function(x) NULL, chunk_size = size),
                        kestle_parse_error = identity)
        expect_identical(place(got), whole, info = paste(name, as, size))
      }
    }
  }
})

test_that("a refusal names its place in the file and how many elements were handed", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  # text, chunk size, code, element, handed, line, column, byte: the
  # bytes read to the refused one, as the library counts them (a NUL is
  # named by its own offset, as everywhere).
  cases <- list(
    not_array = list('{"a": 1}', 2, "not_an_array", NULL, 0, 1, 1, 1),
    scalar_root = list(' 7', 2, "not_an_array", NULL, 0, 1, 2, 2),
    missing_comma = list('[1, 2\n 3]', 1, "invalid_syntax", 3, 2, 2, 2, 8),
    trailing_comma = list('[1, 2,]', 1, "invalid_syntax", 3, 2, 1, 7, 7),
    cut = list('[1, 2, {"a"', 2, "premature_end_of_input", 3, 2, 1, 11, 11),
    unclosed = list('[1, 2 ', 2, "premature_end_of_input", 3, 2, 1, 6, 6),
    after_end = list('[1, 2] x', 1, "end_of_input_expected", 3, 2, 1, 8, 8),
    duplicate = list('[{"a":1},\n{"\u00e9":1,"\u00e9":2}]', 1, "duplicate_key", 2, 1, 2, 10, 22),
    precision = list('[1,\n 2, 9007199254740993]', 5, "integer_precision", 3, 0, NA, NA, NA),
    nul_between = list("[1,\u0001 2]", 1, "premature_end_of_input", 2, 1, 1, 4, 4),
    nul_after_scalar = list("[1,2\u0001,3]", 1, "null_character", 2, 1, NA, NA, 4)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    bytes <- charToRaw(enc2utf8(case[[1]]))
    bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    got <- list()
    e <- tryCatch(json_read(path, chunk_size = case[[2]], handler = function(x) got[[length(got) + 1L]] <<- x),
                  error = identity)
    info <- name
    expect_s3_class(e, "kestle_parse_error")
    expect_identical(e$code, case[[3]], info = info)
    expect_identical(c(e$element, e$handed), c(case[[4]], if (!is.null(case[[4]])) case[[5]]), info = info)
    expect_identical(length(unlist(got, recursive = FALSE)), as.integer(case[[5]]), info = info)
    if (!is.na(case[[8]])) {
      expect_identical(c(e$line, e$column), as.integer(c(case[[6]], case[[7]])), info = info)
      expect_identical(e$position, case[[8]], info = info)
    }
    expect_identical(e$file, path, info = info)
    expect_identical(grepl(sprintf("In element %d of the array", c(case[[4]], 1)[[1]]), conditionMessage(e)),
                     !is.null(case[[4]]), info = info)
  }
  # A refusal inside an element is the whole document's, to the byte.
  writeLines('[{"a":1},\n {"b": [1, 2,, 3]}]', path)
  whole <- tryCatch(json_read(path), error = identity)
  e <- tryCatch(json_read(path, handler = identity, chunk_size = 1), error = identity)
  expect_identical(e[c("message", "line", "column", "code")], whole[c("message", "line", "column", "code")])
  expect_identical(e$position, as.double(whole$position))
  # The pointer of a refused value names it in the whole document.
  writeLines('[{"id":1},{"id":2},{"id":"x"}]', path)
  e <- tryCatch(json_read(path, as = "data.frame", columns = list(id = integer()), handler = identity),
                error = identity)
  expect_identical(e$path, "/2/id")
  writeBin(raw(), path)
  expect_error(json_read(path, handler = identity), "the file is empty", class = "kestle_parse_error")
  expect_error(json_read(path, handler = identity, at = "/a"), "the file is empty",
               class = "kestle_parse_error")
  expect_error(json_read(path, handler = 1), "`handler` must be")
})

test_that("blanks after an element are passed over, not kept as the block grows", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  con <- file(path, "wb")
  writeBin(charToRaw("[1"), con)
  for (i in 1:24) writeBin(charToRaw(strrep(" ", 1048576)), con)
  writeBin(charToRaw(",2]"), con)
  close(con)
  # The blocks are R vectors: kept, the blanks would grow one to the size
  # of them all; passed over, none is larger than a block read.
  skip_if_not(capabilities("profmem"))
  log <- tempfile()
  on.exit(unlink(log), add = TRUE)
  Rprofmem(log, threshold = 2 * 1048576)
  n <- json_read(path, handler = function(x) NULL, chunk_size = 1L)
  Rprofmem(NULL)
  expect_identical(n, 2)
  # Only large vectors count; R logs each new page of small ones as well,
  # which depends on what the session allocated before.
  expect_length(grep("^new page", readLines(log), value = TRUE, invert = TRUE), 0)
})

test_that("after a NUL the library drops, no later element is converted or handed", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  # The NUL after the third element; the blocks after the first hold
  # elements whole, and among them one no conversion takes (an integer
  # beyond 2^53): converted, it would be refused before the NUL is.
  later <- paste(sprintf('{"id":%d}', 4:220000), collapse = ",")
  bytes <- c(charToRaw("[1,2,3"), as.raw(0), charToRaw(paste0(",", later, ',{"id":9007199254740993},5]')))
  writeBin(bytes, path)
  stopifnot(length(bytes) > 2 * 1048576)
  whole <- tryCatch(json_read(path), error = identity)
  for (threads in 1:2) {
    got <- list()
    e <- tryCatch(json_read(path, handler = function(x) got[[length(got) + 1L]] <<- x, chunk_size = 1,
                            threads = threads),
                  error = identity)
    expect_identical(c(e$code, whole$code), c("null_character", "null_character"), info = threads)
    expect_identical(e$position, as.double(whole$position), info = threads)
    # Only elements before the NUL's may have been handed.
    expect_lte(length(got), 3)
    expect_identical(unlist(got), seq_along(got), info = threads)
    expect_identical(e$handed, as.double(length(got)), info = threads)
  }
})

test_that("a character cut by a block's end is read again with more bytes, at every cut", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  block <- 1048576
  char <- "\U0001F600" # four bytes, the longest a character takes
  stopifnot(nchar(char, "bytes") == 4L)
  for (key in c(FALSE, TRUE)) {
    # `first` bytes of the character lie in the first block: 0 and 4 cut
    # nothing, the others cut it.
    for (first in 0:4) {
      head <- if (key) '[{"' else '["'
      pad <- strrep("x", block - nchar(head, "bytes") - first)
      text <- if (key) paste0(head, pad, char, '":1},2]') else paste0(head, pad, char, '",2]')
      writeBin(charToRaw(enc2utf8(text)), path)
      whole <- json_read(path)
      # Two threads take the block's whole elements first, then read the
      # cut one alone as one thread does: under memcheck one thread stands
      # for both.
      for (threads in if (instrumented()) 1L else 1:2) {
        got <- streamed(path, chunk_size = 1, threads = threads)
        info <- paste(key, first, threads)
        expect_identical(do.call(c, got$chunks), whole, info = info)
      }
    }
  }
})
