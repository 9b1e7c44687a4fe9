# A file's root array read whole (no handler) on threads, or a large text's,
# goes through the read pipeline: its reader cuts the array into tasks of
# whole elements while workers load them. Every thread count gives the value one thread gives, and
# where the road ends short, the document read again whole refuses it as one
# thread does, every field alike.

# A read's value, or its refusal's class and every field but the call.
read_outcome <- function(path, ..., read = json_read) {
  tryCatch(read(path, ...), error = function(e) {
    c(list(class = class(e)), unclass(e)[setdiff(names(unclass(e)), "call")])
  })
}

test_that("a root array read whole gives one thread's value and refusal on every thread count", {
  # Small tasks and blocks, and the road taken by files of any size, so that
  # a small file holds many tasks.
  old <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096, kestle.split_bytes = 0)
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  gz <- tempfile(fileext = ".json.gz")
  on.exit(unlink(c(path, gz)), add = TRUE)
  ids <- 1:300
  plain <- sprintf('{"id":%d,"name":"n%d \u00e9","score":%d.5,"ok":%s,"at":{"x":%d,"y":"%s"}}',
                   ids, ids %% 7, ids, ifelse(ids %% 3 == 0, "true", "false"), ids, ids %% 2)
  late <- function(at, bad) {
    x <- plain
    x[at] <- bad
    x
  }
  wrap <- function(elements, head = "[\n", tail = "]\n") paste0(head, paste(elements, collapse = ",\n "), tail)
  # One element of 10,000 bytes, more than a block, and strings holding
  # what the cut must pass over.
  long <- late(150, sprintf('{"id":150,"name":"%s","score":1.5,"ok":true,"at":{"x":1,"y":"a"}}',
                            strrep("ab", 5000)))
  tricky <- late(seq(1, 300, 7), '{"id":1,"name":"a,]}\\"[{","score":0.5,"ok":null,"at":{"x":2,"y":"\\\\"}}')
  texts <- list(
    plain = wrap(plain),
    long = wrap(long),
    tricky = wrap(tricky),
    spaces = wrap(plain, " \t\r\n [", "] \n\t "),
    bom = paste0("\ufeff", wrap(plain)),
    empty_array = "[ ]",
    empty = "",
    scalar = "  3  ",
    object = paste0('{"a":', wrap(plain), "}"),
    late_refusal = wrap(late(280, '{"id":1,"id":2}')),
    two_refusals = wrap(late(c(200, 280), c('{"id":"abc}', '{"id":1,"id":2}'))),
    not_a_record = wrap(late(290, "[1,2]")),
    big_integer = wrap(late(290, '{"id":9007199254740993,"name":"b"}')),
    trailing = wrap(plain, tail = "] x\n"),
    second_array = wrap(plain, tail = "] []"),
    cut_short = wrap(plain, tail = ""),
    nul = sub('"id":250,', '"id":250\001,', wrap(plain), fixed = TRUE)
  )
  readers <- list(
    list = list(),
    table = list(as = "data.frame"),
    columns = list(as = "data.frame", columns = list(id = integer(), name = character(), at = list())),
    bigint = list(as = "data.frame", bigint = "string"),
    flatten = list(as = "data.frame", flatten = TRUE)
  )
  counts <- c(2L, 3L, 8L, 15L, 64L)
  if (instrumented()) counts <- 3L
  for (name in names(texts)) {
    bytes <- charToRaw(enc2utf8(texts[[name]]))
    if (name == "nul") bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    con <- gzfile(gz, "wb")
    writeBin(bytes, con)
    close(con)
    # The file, plain and compressed, and the text in memory: as bytes, and
    # as a string.
    inputs <- list(file = list(path, read = json_read), gz = list(gz, read = json_read),
                   raw = list(bytes, read = json_parse))
    if (name != "nul") inputs$string <- list(rawToChar(bytes), read = json_parse)
    for (input in names(inputs)) {
      for (r in names(readers)) {
        one <- do.call(read_outcome, c(inputs[[input]], threads = 1L, readers[[r]]))
        for (threads in counts) {
          expect_identical(do.call(read_outcome, c(inputs[[input]], threads = threads, readers[[r]])), one,
                           info = paste(name, input, r, threads))
        }
      }
    }
  }
  # A damaged compressed file: its error, after the elements that came whole.
  con <- gzfile(gz, "wb")
  writeBin(charToRaw(enc2utf8(texts$plain)), con)
  close(con)
  packed <- readBin(gz, "raw", file.size(gz))
  flipped <- packed
  flipped[length(packed) %/% 2] <- xor(flipped[length(packed) %/% 2], as.raw(0x55))
  for (damaged in list(cut = packed[seq_len(length(packed) %/% 2)], flipped = flipped)) {
    writeBin(damaged, gz)
    one <- read_outcome(gz, threads = 1L)
    expect_identical(one$class[[1]], "kestle_file_error")
    for (threads in counts) expect_identical(read_outcome(gz, threads = threads), one, info = threads)
  }
  # The values themselves, from the text in memory (read whole on one thread).
  for (name in c("long", "tricky")) {
    writeBin(charToRaw(enc2utf8(texts[[name]])), path)
    expect_identical(json_read(path, threads = 8L), json_parse(texts[[name]], threads = 1L), info = name)
    expect_identical(json_read(path, as = "data.frame", flatten = TRUE, threads = 8L),
                     json_parse(texts[[name]], as = "data.frame", flatten = TRUE, threads = 1L), info = name)
  }
})

test_that("rows as arrays read whole on threads as on one", {
  old <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096, kestle.split_bytes = 0)
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path), add = TRUE)
  df <- data.frame(id = 1:2000, term = sprintf("t%d", 1:2000 %% 13), dose = (1:2000) / 4)
  columns <- lapply(df, "[", 0)
  json_write(df, path, rows = "arrays")
  for (threads in c(2L, 3L, 15L)) {
    expect_identical(json_read(path, as = "data.frame", columns = columns, threads = threads), df,
                     info = threads)
  }
  # A row of another length late in the file is refused as one thread refuses it.
  text <- sub("[1999,", "[1999,0,", readChar(path, file.size(path), useBytes = TRUE), fixed = TRUE)
  writeBin(charToRaw(text), path)
  one <- read_outcome(path, as = "data.frame", columns = columns, threads = 1L)
  expect_identical(one$code, "row_length")
  expect_identical(read_outcome(path, as = "data.frame", columns = columns, threads = 8L), one)
})

test_that("a table read on threads grows past rows its first task did not hint", {
  # Tasks of some 600 rows each: the table's room, made for the first task,
  # must hold the first two.
  old <- options(kestle.task_bytes = 18000, kestle.block_bytes = 65536, kestle.split_bytes = 0)
  on.exit(options(old))
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path), add = TRUE)
  n <- 20000L
  df <- data.frame(i = seq_len(n) %% 1000L, s = sprintf("%d", seq_len(n) %% 97L), x = (seq_len(n) %% 89L) / 8)
  json_write(df, path)
  for (threads in c(2L, 8L)) {
    expect_identical(json_read(path, as = "data.frame", threads = threads), df, info = threads)
    expect_identical(json_parse(readBin(path, "raw", file.size(path)), as = "data.frame", threads = threads),
                     df, info = threads)
  }
})
