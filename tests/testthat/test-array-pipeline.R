# A file's root array read through a handler on threads goes through the read
# pipeline, whose reader cuts the array into tasks of whole elements: every
# thread count hands the same chunks, and refuses what one thread refuses,
# with the same fields and after the same chunks.

# What a streamed read gives: its count, the chunks handed, and the
# refusal's fields (NULL when none).
outcome <- function(path, ...) {
  got <- list()
  e <- tryCatch({
    n <- json_read(path, handler = function(x) got[[length(got) + 1L]] <<- x, ...)
    NULL
  }, error = identity)
  fields <- if (!is.null(e)) {
    unclass(e)[c("message", "code", "element", "line", "column", "position", "path", "handed",
                 "file")]
  }
  list(n = if (is.null(e)) n, chunks = got, refusal = fields)
}

# Small tasks and blocks: a few hundred bytes of elements make a task, so that
# small files hold many of them, and elements longer than a task or a block.
small_tasks <- function() options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)

records <- function(ids, pad = 0) {
  sprintf('{"id":%d,"name":"n%d","score":%d.25,"ok":%s,"pad":"%s"}', ids, ids %% 7, ids,
          ifelse(ids %% 3 == 0, "true", "false"), strrep("\u00e9", pad * (ids %% 4 == 1)))
}

array_text <- function(elements, tail = "]") paste0("[\n", paste(elements, collapse = ",\n "), tail, "\n")

# Each text, written to path and gzipped to gz, read by read(open, ...) for
# each of opens as lists and as a table, in each window and chunk size, on
# every thread count against one thread: the same count, chunks and
# refusal. A text named nul* has its bytes 1 made NUL; skip(name, kind)
# passes a pair over. Instrumented, one window, size and count (few_size).
expect_streams_as_one_thread <- function(texts, opens, read, path, gz, sizes, few_size,
                                         skip = function(name, kind) FALSE) {
  windows <- list(c(0, Inf), c(5, 333))
  counts <- c(2L, 3L, 8L, 15L, 64L)
  if (instrumented()) {
    windows <- windows[2]
    sizes <- few_size
    counts <- 3L
  }
  for (name in names(texts)) {
    bytes <- charToRaw(enc2utf8(texts[[name]]))
    if (startsWith(name, "nul")) bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    con <- gzfile(gz, "wb")
    writeBin(bytes, con)
    close(con)
    for (kind in names(opens)) {
      if (skip(name, kind)) next
      for (as in c("list", "data.frame")) {
        for (w in windows) {
          for (size in sizes) {
            args <- list(opens[[kind]], as = as, chunk_size = size, skip = w[[1]], n_max = w[[2]])
            one <- do.call(read, c(args, threads = 1L))
            for (threads in counts) {
              info <- paste(name, kind, as, w[[1]], w[[2]], size, threads)
              expect_identical(do.call(read, c(args, threads = threads)), one, info = info)
            }
          }
        }
      }
    }
  }
}

test_that("every thread count hands one thread's chunks and refusals", {
  old <- small_tasks()
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path), add = TRUE)
  ids <- 1:400
  plain <- records(ids)
  # Elements of 2,500 bytes (more than a task) among short ones, and one of
  # 20,000 (more than a block).
  long <- records(ids, pad = 1250)
  long[[200]] <- sprintf('{"id":200,"name":"n4","score":0.5,"ok":true,"pad":"%s"}', strrep("ab", 10000))
  # Strings that hold what the cut must pass over: brackets, commas, quotes.
  tricky <- sprintf('{"id":%d,"name":"a,]}\\"[{","score":1.5,"ok":null,"pad":"\\\\"}', ids)
  late <- function(bad) {
    x <- plain
    x[[350]] <- bad
    x
  }
  texts <- list(
    plain = array_text(plain),
    long = array_text(long),
    tricky = array_text(tricky),
    # Refusals in a later task: of the library, of the array's syntax, of
    # a conversion, of a table's row, and of the document past the array.
    duplicate_key = array_text(late('{"id":1,"id":2}')),
    cut_string = array_text(late('{"id":"abc}')),
    empty_element = array_text(late('{"id":1},')),
    big_integer = array_text(late('{"id":9007199254740993}')),
    not_a_record = array_text(late("[1,2]")),
    junk_between = array_text(late('{"id":1} x')),
    after_array = array_text(plain, "] []"),
    ends_inside = array_text(plain, ""),
    nul = sub('"id":350,', '"id":350\001,', array_text(plain), fixed = TRUE),
    too_deep = array_text(late(paste0(strrep("[", 1024), strrep("]", 1024)))),
    not_an_array = paste0('{"a":', array_text(plain), "}")
  )
  windows <- list(c(0, Inf), c(5, 333), c(1000, Inf), c(349, 1))
  sizes <- c(7, 10000)
  counts <- c(2L, 3L, 8L)
  # Every read costs fifty times more under memcheck: fewer of them there.
  if (instrumented()) {
    windows <- windows[2]
    sizes <- 7
    counts <- 3L
  }
  for (name in names(texts)) {
    bytes <- charToRaw(enc2utf8(texts[[name]]))
    if (name == "nul") bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    for (as in c("list", "data.frame")) {
      for (w in windows) {
        for (size in sizes) {
          args <- list(path, as = as, chunk_size = size, skip = w[[1]], n_max = w[[2]])
          one <- do.call(outcome, c(args, threads = 1L))
          for (threads in counts) {
            info <- paste(name, as, w[[1]], w[[2]], size, threads)
            expect_identical(do.call(outcome, c(args, threads = threads)), one, info = info)
          }
        }
      }
    }
  }
  # The chunks are the array read whole, so that identity is no shared fault.
  writeBin(charToRaw(enc2utf8(texts$long)), path)
  got <- outcome(path, chunk_size = 7, threads = 3L, skip = 5, n_max = 333)
  expect_identical(do.call(c, got$chunks), json_read(path)[5 + 1:333])
  writeBin(charToRaw(enc2utf8(texts$tricky)), path)
  got <- outcome(path, as = "data.frame", chunk_size = 7, threads = 3L)
  expect_identical(do.call(rbind, got$chunks), json_read(path, as = "data.frame"))
})

test_that("a compressed file streams on threads as on one, its damage refused as one thread refuses it", {
  old <- small_tasks()
  on.exit(options(old))
  path <- tempfile(fileext = ".json.gz")
  on.exit(unlink(path), add = TRUE)
  plain <- array_text(records(1:3000))
  refused <- array_text(c(records(1:2000), '{"id":1,"id":2}', records(1:10)))
  write_gz <- function(text) {
    con <- gzfile(path, "wb")
    writeBin(charToRaw(text), con)
    close(con)
  }
  write_gz(plain)
  whole <- json_read(path)
  for (name in c("plain", "refused", "cut_short")) {
    write_gz(if (name == "refused") refused else plain)
    if (name == "cut_short") {
      # The stream's check at its end is cut off: the array is whole, and
      # the file an error all the same.
      bytes <- readBin(path, "raw", file.size(path))
      writeBin(bytes[seq_len(length(bytes) - 4L)], path)
    }
    for (as in c("list", "data.frame")) {
      one <- outcome(path, as = as, chunk_size = 100, threads = 1L)
      for (threads in c(2L, 8L)) {
        got <- outcome(path, as = as, chunk_size = 100, threads = threads)
        info <- paste(name, as, threads)
        if (name != "cut_short") {
          expect_identical(got, one, info = info)
          next
        }
        # The file's blocks are read ahead of R's thread: the chunks of
        # the whole elements before the damage may be handed before the
        # file error is, where one thread reads a block and refuses it.
        expect_false(is.null(one$refusal))
        expect_identical(got$refusal, one$refusal, info = info)
        if (as == "list") expect_identical(do.call(c, c(list(list()), got$chunks)),
                                           whole[seq_len(100 * length(got$chunks))], info = info)
      }
      if (name == "plain") expect_identical(sum(vapply(one$chunks, NROW, 1L)), 3000L)
    }
  }
})

test_that("a refused array is read again from the file the read opened, whatever the path names by then", {
  old <- small_tasks()
  on.exit(options(old))
  dir <- tempfile("kestle-array-")
  dir.create(file.path(dir, "other"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  elements <- records(1:600)
  elements[[500]] <- '{"id":1,}'
  good <- array_text(records(1:900))
  # What the handler does to the path after the first chunk: another file
  # takes its name, or it is gone, or the working directory changes under
  # a relative path.
  moves <- list(
    replaced = function(path) {
      file.rename(path, paste0(path, ".old"))
      writeLines(good, path)
    },
    removed = function(path) unlink(path),
    moved_away = function(path) setwd(file.path(dir, "other"))
  )
  writeLines(good, file.path(dir, "other", "a.json"))
  here <- getwd()
  on.exit(setwd(here), add = TRUE)
  for (name in names(moves)) {
    read <- function(th) {
      setwd(dir)
      on.exit(setwd(here))
      writeLines(array_text(elements), file.path(dir, "a.json"))
      n <- 0
      e <- tryCatch(json_read("a.json", chunk_size = 50, threads = th, handler = function(x) {
        if (n == 0) moves[[name]](file.path(dir, "a.json"))
        n <<- n + length(x)
      }), error = identity)
      list(n = n, class = class(e), fields = if (inherits(e, "error")) unclass(e)[c("code", "element")])
    }
    want <- read(1L)
    expect_true("kestle_parse_error" %in% want$class, info = name)
    for (th in c(2L, 4L)) expect_identical(read(th), want, info = paste(name, th))
  }
})

test_that("a file's streamed array on threads is read by the pipeline, whose threads live through the call", {
  skip_if_not(dir.exists("/proc/self/task"))
  old <- small_tasks()
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path), add = TRUE)
  writeLines(array_text(records(1:2000)), path)
  # The element-by-element reader joins its workers after each block, so
  # none is left while a handler runs; the pipeline's run until its end.
  alive <- function(as, th) {
    most <- 0L
    json_read(path, as = as, threads = th, chunk_size = 100L, handler = function(x) {
      most <<- max(most, length(list.files("/proc/self/task")) - 1L)
    })
    most
  }
  for (as in c("list", "data.frame")) {
    before <- length(list.files("/proc/self/task")) - 1L
    expect_identical(alive(as, 1L), before, info = as)
    expect_gt(alive(as, 2L), before)
  }
})

test_that("a connection's array streams on threads as on one, read once, refused where one thread refuses", {
  old <- small_tasks()
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  gz <- tempfile(fileext = ".gz")
  on.exit(unlink(c(path, gz)), add = TRUE)
  ids <- 1:400
  plain <- records(ids)
  long <- records(ids, pad = 1250)
  long[[200]] <- sprintf('{"id":200,"name":"n4","score":0.5,"ok":true,"pad":"%s"}', strrep("ab", 10000))
  at <- function(i, bad) {
    x <- plain
    x[[i]] <- bad
    x
  }
  texts <- list(
    plain = array_text(plain),
    long = array_text(long),
    # A mark before the array (places count from after it), and a second
    # one, which is no JSON.
    mark = paste0("\ufeff", array_text(at(350, '{"id":1,"id":2}'))),
    mark_garbage = paste0("\ufeff", array_text(plain, "] x")),
    two_marks = paste0("\ufeff\ufeff", array_text(plain)),
    # Refused in the first task, in a late one (after chunks were handed),
    # while converting, past the array, and before any element.
    early = array_text(at(2, '{"id":1,"id":2}')),
    late = array_text(at(350, '{"id":"abc}')),
    late_syntax = array_text(at(350, '{"id":1} x')),
    big_integer = array_text(at(350, '{"id":9007199254740993}')),
    not_a_record = array_text(at(350, "[1,2]")),
    nul = sub('"id":350,', '"id":350\001,', array_text(plain), fixed = TRUE),
    # A NUL after a number ends the road early, and is refused only once
    # the whole array has loaded: every byte read past the road's end counts.
    nul_early = sub('"id":3,', '"id":3\001,', array_text(plain), fixed = TRUE),
    garbage = array_text(plain, "] x"),
    ends_inside = array_text(plain, ""),
    not_an_array = paste0('{"a":', array_text(plain), "}"),
    blank = "  \n "
  )
  opens <- list(
    binary = function() file(path, "rb"),
    raw = function() rawConnection(readBin(path, "raw", file.size(path))),
    gzip = function() rawConnection(readBin(gz, "raw", file.size(gz))),
    # Cut midway: a failed read, which one thread raises once the elements
    # read before it are handed.
    gzip_cut = function() rawConnection(readBin(gz, "raw", file.size(gz) %/% 2)),
    text = function() file(path, "r")
  )
  read <- function(open, ...) {
    con <- open()
    on.exit(close(con))
    outcome(con, ...)
  }
  # R's text reads stop at a NUL, which is their refusal, not JSON's.
  expect_streams_as_one_thread(texts, opens, read, path, gz, c(7, 50, 10000), 50,
                               skip = function(name, kind) kind == "text" && startsWith(name, "nul"))
  # An independent account: the chunks are the array read whole.
  writeBin(charToRaw(enc2utf8(texts$long)), path)
  got <- read(opens$binary, chunk_size = 7, threads = 3L, skip = 5, n_max = 333)
  expect_identical(do.call(c, got$chunks), json_read(path)[5 + 1:333])
  writeBin(charToRaw(enc2utf8(texts$late)), path)
  got <- read(opens$raw, as = "data.frame", chunk_size = 50, threads = 8L)
  expect_identical(got$refusal$element, 350)
  expect_identical(do.call(rbind, got$chunks), json_parse(array_text(plain[1:300]), as = "data.frame"))
})

test_that("the array a pointer names streams on threads as on one, the document around it checked as one thread checks it", {
  old <- small_tasks()
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  gz <- tempfile(fileext = ".json.gz")
  on.exit(unlink(c(path, gz)), add = TRUE)
  ids <- 1:400
  plain <- records(ids)
  long <- records(ids, pad = 1250)
  long[[200]] <- sprintf('{"id":200,"name":"n4","score":0.5,"ok":true,"pad":"%s"}', strrep("ab", 10000))
  tricky <- sprintf('{"id":%d,"name":"a,]}\\"[{","score":1.5,"ok":null,"pad":"\\\\"}', ids)
  at <- function(i, bad) replace(plain, i, bad)
  # The array as the second element of an array in a member whose key the
  # pointer escapes, between values the walk passes over.
  inside <- function(elements, after = ',"after":{"z":[1,2]}}', tail = "]") {
    paste0('{"meta":{"a":[1,{"b":null}],"n":"x"},\n"da/ta":{"rows":[0,', array_text(elements, tail), "]}",
           after, "\n")
  }
  texts <- list(
    plain = inside(plain),
    long = inside(long),
    tricky = inside(tricky),
    empty = inside(character()),
    # Refused in a late task: by the library, by the cut, while converting
    # (named by the whole path), as a table's row; and as deep as the
    # document allows, counted from its root.
    duplicate_key = inside(at(350, '{"id":1,"id":2}')),
    cut_string = inside(at(350, '{"id":"abc}')),
    big_integer = inside(at(350, '{"id":9007199254740993}')),
    not_a_record = inside(at(350, "[1,2]")),
    deep = inside(at(350, sprintf('{"id":1,"d":%s%s}', strrep("[", 1019), strrep("]", 1019)))),
    too_deep = inside(at(350, sprintf('{"id":1,"d":%s%s}', strrep("[", 1020), strrep("]", 1020)))),
    # Refused past the array: in the document after it, at its end, and
    # in the array's own end.
    bad_after = inside(plain, ',"after":tru}'),
    duplicate_after = inside(plain, ',"meta":1}'),
    garbage_after = inside(plain, "} x"),
    ends_after = inside(plain, ""),
    ends_with_array = sub("\\]\\}\n$", "", inside(plain, "")),
    ends_inside = inside(plain, "", tail = ""),
    # Refused before it, where only R's thread has read; a NUL (byte 1
    # here) after a number, which the library drops and one thread refuses
    # at the end, before it and after it.
    duplicate_before = paste0('{"meta":1,', substring(inside(plain), 2)),
    nul_before = sub('"a":[1,', '"a":[1\001,', inside(plain), fixed = TRUE),
    nul_after = inside(plain, ',"after":{"z":[1\001,2]}} x')
  )
  opens <- list(
    file = function() path,
    gzip = function() gz,
    raw = function() rawConnection(readBin(path, "raw", file.size(path)))
  )
  read <- function(open, ...) {
    con <- open()
    if (inherits(con, "connection")) on.exit(close(con))
    outcome(con, at = "/da~1ta/rows/1", ...)
  }
  expect_streams_as_one_thread(texts, opens, read, path, gz, c(7, 10000), 7)
  # One thread's account, against the array read whole.
  writeBin(charToRaw(enc2utf8(texts$long)), path)
  got <- read(opens$file, chunk_size = 7, threads = 1L, skip = 5, n_max = 333)
  expect_identical(do.call(c, got$chunks), json_read(path, at = "/da~1ta/rows/1")[5 + 1:333])
  refusals <- c(big_integer = "/da~1ta/rows/1/349/id", too_deep = NA, bad_after = NA, ends_inside = NA)
  for (name in names(refusals)) {
    writeBin(charToRaw(enc2utf8(texts[[name]])), path)
    e <- read(opens$file, threads = 1L)$refusal
    expect_false(is.null(e), info = name)
    if (!is.na(refusals[[name]])) expect_identical(e$path, refusals[[name]], info = name)
  }
  # The pipeline's threads live while the handler runs.
  writeBin(charToRaw(enc2utf8(texts$plain)), path)
  most <- 0L
  before <- length(list.files("/proc/self/task")) - 1L
  json_read(path, at = "/da~1ta/rows/1", threads = 2L, chunk_size = 100L, handler = function(x) {
    most <<- max(most, length(list.files("/proc/self/task")) - 1L)
  })
  expect_gt(most, before)
})
