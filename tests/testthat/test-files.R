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

test_that("an empty file is said to be empty", {
  dir <- tempfile("kestle-empty-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  plain <- file.path(dir, "empty.json")
  file.create(plain)
  gz <- file.path(dir, "empty.json.gz")
  close(gzfile(gz, "wb"))
  for (path in c(plain, gz, "/dev/null")) {
    err <- expect_condition_of(json_read(path), "kestle_parse_error")
    expect_identical(list(err$code, err$file), list("premature_end_of_input", path), info = path)
    expect_match(conditionMessage(err), "the file is empty", fixed = TRUE, info = path)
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

test_that("a write keeps what the target was: its mode, its link, its kind", {
  dir <- tempfile("kestle-targets-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  at <- function(name) file.path(dir, name)
  old <- function(name, mode = "0644") {
    writeLines("old", at(name))
    Sys.chmod(at(name), mode, use_umask = FALSE)
  }
  cases <- list(
    mode_0600 = list(setup = function() old("t.json", "0600"), write = "t.json",
                     check = function() expect_identical(format(file.mode(at("t.json"))), "600")),
    mode_0640 = list(setup = function() old("t.json", "0640"), write = "t.json",
                     check = function() expect_identical(format(file.mode(at("t.json"))), "640")),
    mode_0664 = list(setup = function() old("t.json", "0664"), write = "t.json",
                     check = function() expect_identical(format(file.mode(at("t.json"))), "664")),
    symlink = list(
      setup = function() {
        old("real.json")
        file.symlink("real.json", at("t.json"))
      },
      write = "t.json", read = "real.json",
      check = function() expect_identical(Sys.readlink(at("t.json")), "real.json")),
    dangling_symlink = list(
      setup = function() file.symlink("made.json", at("t.json")),
      write = "t.json", read = "made.json",
      check = function() expect_identical(Sys.readlink(at("t.json")), "made.json"))
  )
  if (nzchar(Sys.which("mkfifo"))) {
    # A reader drains the FIFO into a file, as a consumer of a stream would.
    cases$fifo <- list(
      setup = function() {
        system2("mkfifo", at("t.json"))
        system(sprintf("cat %s > %s &", shQuote(at("t.json")), shQuote(at("drained"))))
      },
      write = "t.json", read = "drained",
      check = function() {
        expect_true(system2("test", c("-p", shQuote(at("t.json")))) == 0)
      })
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    unlink(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE))
    case$setup()
    before <- files_in(dir)
    json_write(list(new = name), at(case$write))
    if (name == "fifo") {
      # Until the reader has drained the whole line, however busy the machine.
      drained <- function() {
        bytes <- readBin(at("drained"), "raw", 1000)
        length(bytes) > 0 && bytes[[length(bytes)]] == as.raw(10)
      }
      for (i in 1:3000) if (drained()) break else Sys.sleep(0.1)
    }
    read <- if (is.null(case$read)) case$write else case$read
    expect_identical(readLines(at(read)), sprintf("{\"new\":\"%s\"}", name), info = name)
    case$check()
    expect_identical(files_in(dir), sort(unique(c(before, read))), info = name)
  }
})

test_that("a loop of symbolic links is refused as file() refuses it, and left as it was", {
  dir <- tempfile("kestle-loop-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.symlink("b", file.path(dir, "a"))
  file.symlink("a", file.path(dir, "b"))
  file.symlink("self", file.path(dir, "self"))
  for (name in c("a", "b", "self")) {
    path <- file.path(dir, name)
    for (call in list(quote(json_write(1L, path)), quote(json_read(path)), quote(ndjson_read(path)))) {
      err <- expect_condition_of(eval(call), "kestle_file_error")
      expect_match(conditionMessage(err), "Too many levels of symbolic links", info = paste(name, deparse(call)))
    }
  }
  expect_identical(Sys.readlink(file.path(dir, c("a", "b", "self"))), c("b", "a", "self"))
  expect_identical(files_in(dir), c("a", "b", "self"))
})

test_that("a path that names a descriptor is written into it as it stands", {
  skip_on_os(c("windows", "mac"))
  dir <- tempfile("kestle-fd-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  log <- file.path(dir, "log")
  # Appended to a log, as ">>" leaves it: what it held and what follows stay.
  targets <- c(stdout = '"/dev/stdout"', fd = '"/dev/fd/1"', self = '"/proc/self/fd/1"',
               pid = 'sprintf("/proc/%d/fd/1", Sys.getpid())')
  for (name in names(targets)) {
    writeLines("old", log)
    run_child(c('cat("before\\n")', sprintf("ndjson_write(list(%s), %s)", shQuote(name, "cmd"),
                                            targets[[name]]), 'cat("after\\n")'),
              redirect = paste(">>", shQuote(log)))
    expect_identical(readLines(log), c("old", "before", sprintf('"%s"', name), "after"), info = name)
  }
  # Into a pipe, stdout's and stderr's.
  out <- run_child(c('json_write(list(a = 1L), "/dev/stdout")', 'json_write(2L, "/dev/stderr")'))
  expect_identical(out, c('{"a":1}', "2"))
})

test_that("a write that fails leaves the old file exactly as it was and nothing beside it", {
  skip_on_os("windows")
  dir <- tempfile("kestle-fails-", tmpdir = "/tmp")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- function(name) file.path(dir, name)
  # A file-size limit in a child: the write fails with EFBIG (the signal
  # that would kill the process instead is ignored, as a server would).
  limit <- c("trap '' XFSZ", "ulimit -f 100")
  cases <- list(
    # Fails in the middle of the text.
    document = list("doc.json", "json_write(list(x = strrep('y', 102491)), '%s')"),
    # Fails on the 1,025th record of about 100 bytes.
    records = list("lines.ndjson",
                   "ndjson_write(rep(list(list(x = strrep('y', 92))), 1025), '%s')"),
    # Compressed text is held by the compressor until its end: fails at
    # the last write, when the stream is finished.
    at_finish = list("doc.json.xz",
                     "json_write(as.list(sprintf('%%08x', sample.int(1e8, 30000))), '%s')")
  )
  for (name in names(cases)) {
    path <- target(cases[[name]][[1]])
    writeLines("old text", path)
    out <- run_child(child_outcome(sprintf(cases[[name]][[2]], path)), setup = limit)
    expect_match(out[length(out)], "^kestle_file_error cannot write '.*': File too large",
                 info = name)
    expect_identical(readLines(path), "old text", info = name)
    expect_identical(files_in(dir), basename(path), info = name)
    unlink(path)
  }
  # A device that fills up: written into directly, every failure reported,
  # through a path and through a connection kestle opens. A node of its own,
  # so that a fault here cannot replace the system's.
  full <- target("full")
  skip_if(system2("mknod", c("-m", "666", full, "c", "1", "7")) != 0, "cannot make a device node")
  cases <- list(
    path = quote(json_write(list(a = 1), full)),
    connection = quote(json_write(list(a = 1), file(full, raw = TRUE)))
  )
  for (name in names(cases)) {
    err <- expect_condition_of(eval(cases[[name]]), "kestle_file_error")
    expect_match(conditionMessage(err), "No space left on device", info = name)
    expect_true(system2("test", c("-c", shQuote(full))) == 0, info = name)
  }
})

test_that("a failed write leaves no connection open and names only the caller's path", {
  dir <- tempfile("kestle-open-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  full <- file.path(dir, "full")
  have_device <- system2("mknod", c("-m", "666", full, "c", "1", "7")) == 0
  failing <- list(
    refused_to_path = quote(ndjson_write(list(1, NA), file.path(dir, "a.ndjson"))),
    refused_to_connection = quote(ndjson_write(list(1, NA), file(file.path(dir, "b.ndjson")))),
    refused_to_gz_connection = quote(json_write(list(NaN), gzfile(file.path(dir, "c.json.gz")))),
    no_folder = quote(json_write(1, file.path(dir, "none", "d.json")))
  )
  if (have_device) {
    failing$full_device <- quote(json_write(list(1), file(full, raw = TRUE)))
    failing$full_device_path <- quote(json_write(list(1), full))
  }
  for (name in names(failing)) {
    before <- getAllConnections()
    err <- expect_condition_of(eval(failing[[name]]), "kestle_error")
    expect_identical(getAllConnections(), before, info = name)
    expect_false(grepl(".kestle-", conditionMessage(err), fixed = TRUE), info = name)
  }
  expect_identical(setdiff(files_in(dir), c("full", "b.ndjson", "c.json.gz")), character())
})

test_that("a file that may not be written is refused, and so is one that cannot be replaced", {
  skip_on_os("windows")
  skip_if_not(Sys.info()[["effective_user"]] == "root" && nzchar(Sys.which("setpriv")),
              "needs root and setpriv to act as another user")
  dir <- tempfile("kestle-perms-", tmpdir = "/tmp")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  skip_if_not(identical(run_child("cat('loaded\\n')", user = 65534), "loaded"),
              "another user cannot load the package from where it is installed")
  as_nobody <- function(path) {
    run_child(child_outcome(sprintf("json_write(list(1), '%s')", path)), user = 65534)
  }
  # A read-only file in a folder anyone may write.
  Sys.chmod(dir, "0777", use_umask = FALSE)
  read_only <- file.path(dir, "read-only.json")
  writeLines("old", read_only)
  system2("chown", c("65534", read_only))
  Sys.chmod(read_only, "0444", use_umask = FALSE)
  expect_match(as_nobody(read_only), "^kestle_file_error cannot write '.*': Permission denied")
  expect_identical(readLines(read_only), "old")
  # A writable file in a folder that the user may not write.
  Sys.chmod(dir, "0755", use_umask = FALSE)
  Sys.chmod(read_only, "0644", use_umask = FALSE)
  out <- as_nobody(read_only)
  expect_match(out, "its folder cannot be written", fixed = TRUE)
  expect_match(out, "file(path, \"wb\")", fixed = TRUE)
  expect_identical(readLines(read_only), "old")
  expect_identical(files_in(dir), "read-only.json")
})

test_that("a damaged or truncated compressed file never reads as success", {
  dir <- tempfile("kestle-damaged-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Numbers whose every prefix is also a number: a cut file is plausible.
  records <- as.list(1000000000L + 7919L * 0:19999)
  set.seed(7)
  for (ext in c("gz", "bz2", "xz")) {
    path <- file.path(dir, paste0("n.ndjson.", ext))
    ndjson_write(records, path)
    expect_identical(ndjson_read(path), records, info = ext)
    bytes <- readBin(path, "raw", file.size(path))
    n <- length(bytes)
    cuts <- unique(c(0, 1, 2, 3, n - 1, n - 4, sort(sample.int(n - 1, if (instrumented()) 3 else 20))))
    damaged <- file.path(dir, paste0("cut.", ext))
    for (cut in cuts) {
      writeBin(bytes[seq_len(cut)], damaged)
      expect_condition_of(ndjson_read(damaged), "kestle_file_error")
    }
    expect_condition_of(json_read(damaged), "kestle_file_error")
    for (at in c(20, n %/% 2, n - 2)) {
      flipped <- bytes
      flipped[at] <- xor(flipped[at], as.raw(0x10))
      writeBin(flipped, damaged)
      expect_condition_of(ndjson_read(damaged), "kestle_file_error")
    }
    # What the format's own checks found is what is said.
    said <- function(bytes) {
      writeBin(bytes, damaged)
      conditionMessage(expect_condition_of(ndjson_read(damaged), "kestle_file_error"))
    }
    for (extra in list(as.raw(1), charToRaw("garbage"), as.raw(1:40))) {
      expect_match(said(c(bytes, extra)), "bytes after the end of its compressed data",
                   info = paste(ext, length(extra)))
    }
    expect_match(said(bytes[seq_len(n - 3)]), "ends early", info = ext)
    if (ext == "gz") {
      flipped <- bytes
      flipped[n - 6] <- xor(flipped[n - 6], as.raw(1)) # the CRC
      expect_match(said(flipped), "incorrect data check")
      flipped <- bytes
      flipped[n - 2] <- xor(flipped[n - 2], as.raw(1)) # the length
      expect_match(said(flipped), "incorrect length check")
    }
  }
  # Text damaged in the middle of a long stream decompresses into bytes that
  # are not JSON before the format's checks find the damage: read record by
  # record, with or without a handler, it is still the file's error.
  text_records <- lapply(1:150000, function(i) list(id = i, name = paste("caf\u00e9 record", i)))
  readers <- list(
    lines = function(p) ndjson_read(p),
    table = function(p) ndjson_read(p, as = "data.frame"),
    handler = function(p) ndjson_read(p, handler = function(x) NULL),
    array = function(p) json_read(p, handler = function(x) NULL),
    # Compressed bytes from a connection are decompressed by kestle alike.
    connection = function(p) {
      con <- rawConnection(readBin(p, "raw", file.size(p)))
      on.exit(close(con))
      ndjson_read(con)
    })
  set.seed(11)
  for (ext in c("gz", "bz2", "xz")) {
    lines <- file.path(dir, paste0("t.ndjson.", ext))
    array <- file.path(dir, paste0("t.json.", ext))
    ndjson_write(text_records, lines)
    json_write(text_records, array)
    for (name in names(readers)) {
      source <- if (name == "array") array else lines
      whole <- readBin(source, "raw", file.size(source))
      damaged <- file.path(dir, paste0("d.", basename(source)))
      for (at in sample(seq(length(whole) %/% 4, length(whole) %/% 2), if (instrumented()) 1 else 3)) {
        flipped <- whole
        flipped[at] <- xor(flipped[at], as.raw(0x10))
        writeBin(flipped, damaged)
        expect_condition_of(readers[[name]](damaged), "kestle_file_error")
      }
    }
  }
  # xz's padding between streams is no damage.
  path <- file.path(dir, "padded.ndjson.xz")
  ndjson_write(list(1L), path)
  writeBin(c(readBin(path, "raw", 1e4), raw(8)), path)
  expect_identical(ndjson_read(path), list(1L))
})

test_that("bzip2 output that ends exactly at the write buffer's end is written whole", {
  # A text whose first bzip2 block (900k of input) comes out as exactly three
  # of the writer's 64 KiB buffers, filled as the input is used up: the
  # compressor then has nothing to do on the next step and says so. No byte
  # equals the one before it, so that the first block is the text's first
  # 899981 bytes as they are; the seeds were searched for with the
  # compressor's own count of what a run step gives out.
  walk <- function(alphabet, n, seed) {
    set.seed(seed)
    steps <- sample.int(length(alphabet) - 1L, n, TRUE)
    alphabet[(cumsum(steps) %% length(alphabet)) + 1L]
  }
  high <- walk(c(letters, LETTERS, 0:9, "+", "/"), 94360, 5)
  low <- walk(c("a", "b", "c"), 899981 + 100000 - 94360, 46)
  text <- paste(c(high, low), collapse = "")
  path <- tempfile(fileext = ".json.bz2")
  on.exit(unlink(path))
  json_write(text, path)
  expect_identical(json_read(path), text)
})

test_that("the text is on disk before it is renamed into place, and its folder after", {
  skip_if(Sys.which("strace") == "", "no strace")
  dir <- tempfile("kestle-sync-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  trace <- file.path(dir, "trace")
  run_child(sprintf('json_write(1L, "%s")', file.path(dir, "x.json")),
            prefix = paste("strace -f -e trace=fsync,fdatasync,rename,renameat,renameat2 -o",
                           shQuote(trace)))
  calls <- grep("^[0-9]+ +(fsync|fdatasync|rename)", readLines(trace), value = TRUE)
  calls <- sub("^[0-9]+ +", "", calls)
  step <- vapply(calls, function(c) if (startsWith(c, "rename")) "rename" else "sync", "",
                 USE.NAMES = FALSE)
  expect_identical(step, c("sync", "rename", "sync"))
  expect_match(calls[[2]], "x\\.json")
  expect_identical(readLines(file.path(dir, "x.json")), "1")
})

test_that("a connection the caller opened holds the text when the call returns", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  for (mode in c("w", "wb")) {
    con <- file(path, mode)
    json_write(list(a = 1L), con)
    ndjson_write(list(2L), con)
    expect_identical(readLines(path), c('{"a":1}', "2"), info = mode)
    expect_true(isOpen(con))
    close(con)
  }
})

test_that("files are compressed by their name and read by their bytes, members joined", {
  dir <- tempfile("kestle-codecs-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  magic <- list(gz = c(0x1f, 0x8b), bz2 = c(0x42, 0x5a, 0x68),
                xz = c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))
  opener <- list(gz = gzfile, bz2 = bzfile, xz = xzfile)
  for (ext in names(magic)) {
    path <- file.path(dir, paste0("doc.json.", ext))
    json_write(doc, path)
    expect_identical(readBin(path, "raw", length(magic[[ext]])), as.raw(magic[[ext]]), info = ext)
    # R's own reader agrees on the bytes.
    con <- opener[[ext]](path, "rb")
    expect_identical(readBin(con, "raw", 1e4), c(charToRaw(doc_text), as.raw(10)), info = ext)
    close(con)
    # Two streams one after the other are one file, as the tools read them.
    for (part in c("[1,\n", "2]\n")) {
      con <- opener[[ext]](file.path(dir, "part"), "wb")
      writeBin(charToRaw(part), con)
      close(con)
      cat(readBin(file.path(dir, "part"), "raw", 1e4), file = file.path(dir, "joined"),
          append = TRUE)
      writeBin(readBin(file.path(dir, "part"), "raw", 1e4),
               con <- file(file.path(dir, paste0("joined.", ext)), "ab"))
      close(con)
    }
    expect_identical(json_read(file.path(dir, paste0("joined.", ext))), list(1L, 2L), info = ext)
  }
  expect_identical(ndjson_write(list(), file.path(dir, "none.ndjson")), file.path(dir, "none.ndjson"))
  expect_identical(file.size(file.path(dir, "none.ndjson")), 0)
  expect_identical(ndjson_read(file.path(dir, "none.ndjson")), list())
})

test_that("a connection already read from is read from where it stands, with what R holds of it", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  records <- lapply(1:3000, function(i) list(id = i, tag = strrep("g", i %% 7)))
  ndjson_write(records, path)
  opens <- list(
    file = function() file(path, "r"),
    gzfile = function() gzfile(path, "r"),
    pipe = function() pipe(paste("cat", shQuote(path)), "r"))
  readers <- list(
    ndjson_read = function(con) ndjson_read(con),
    table = function(con) ndjson_read(con, as = "data.frame")$id,
    handler = function(con) {
      got <- list()
      ndjson_read(con, handler = function(chunk) got[[length(got) + 1L]] <<- chunk, chunk_size = 700L)
      do.call(c, got)
    })
  for (open in names(opens)) {
    for (reader in names(readers)) {
      con <- opens[[open]]()
      first <- readLines(con, 2)
      pushBack(first[[2]], con)
      got <- readers[[reader]](con)
      close(con)
      want <- if (reader == "table") 2:3000 else records[-1]
      expect_identical(got, want, info = paste(open, reader))
    }
  }
  # A document after a header line.
  writeLines(c("# a header", "[1,", "2]"), path)
  con <- file(path, "r")
  readLines(con, 1)
  expect_identical(json_read(con), list(1L, 2L))
  close(con)
  # Opened with an encoding, what R read ahead is decoded text, not the
  # bytes, and the connection cannot seek back to them: refused.
  writeBin(iconv('# en-t\u00eate\n["caf\u00e9"]\n', "UTF-8", "latin1", toRaw = TRUE)[[1]], path)
  con <- file(path, "r", encoding = "latin1")
  readLines(con, 1)
  expect_identical(expect_condition_of(json_read(con), "kestle_file_error")$code, "not_seekable")
  close(con)
})

test_that("text-mode connections carry the bytes both ways, whatever they would convert", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  records <- list(list(name = "caf\u00e9"), list(1L, 2.5))
  lines <- c("{\"name\":\"caf\u00e9\"}", "[1,2.5]")
  con <- file(path, "w")
  ndjson_write(records, con)
  close(con)
  expect_identical(readBin(path, "raw", 100), charToRaw(paste0(lines, "\n", collapse = "")))
  con <- file(path, "r")
  expect_identical(ndjson_read(con), records)
  close(con)
  expect_identical(ndjson_read(textConnection(lines)), records)
  expect_identical(json_read(textConnection(c("[1,", "\"caf\u00e9\"]"))), list(1L, "caf\u00e9"))
  out <- textConnection("written", "w", local = TRUE)
  json_write(records[[1]], out)
  close(out)
  expect_identical(written, lines[[1]])
  con <- pipe(sprintf("cat > %s", shQuote(path)), "w")
  ndjson_write(records, con)
  close(con)
  expect_identical(ndjson_read(path), records)
  # Standard streams, in a child.
  expect_identical(run_child("ndjson_write(list(1, list(a = 'b')), stdout())"),
                   c("1", "{\"a\":\"b\"}"))
  expect_identical(
    run_child("str(json_read(file('stdin')))", setup = "exec < <(echo '[1, 2]')"),
    c("List of 2", " $ : int 1", " $ : int 2"))
  # A connection opened with another encoding would convert the text: the
  # bytes go through as they are, UTF-8 both ways.
  for (encoding in c("latin1", "UTF-16LE")) {
    con <- file(path, "w", encoding = encoding)
    ndjson_write(records, con)
    close(con)
    expect_identical(readBin(path, "raw", 100), charToRaw(paste0(lines, "\n", collapse = "")),
                     info = encoding)
    con <- file(path, "r", encoding = encoding)
    expect_identical(ndjson_read(con), records, info = encoding)
    close(con)
  }
})

test_that("a connection to a compressed file is read with the format's checks, as its path is", {
  dir <- tempfile("kestle-streams-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Numbers whose every prefix is also a number: a cut stream is plausible.
  records <- as.list(1000000000L + 7919L * 0:4999)
  # Left unopened, each is read from its file by kestle; opened in binary
  # mode by the caller, its bytes are decompressed by kestle.
  kinds <- list(
    file = function(p) file(p), gzfile = function(p) gzfile(p), bzfile = function(p) bzfile(p),
    xzfile = function(p) xzfile(p), file_url = function(p) url(paste0("file://", p)),
    opened_file = function(p) file(p, "rb"),
    pipe = function(p) pipe(paste("cat", shQuote(p)), "rb"),
    raw = function(p) rawConnection(readBin(p, "raw", file.size(p))))
  for (ext in c("gz", "bz2", "xz")) {
    path <- file.path(dir, paste0("n.ndjson.", ext))
    ndjson_write(records, path)
    bytes <- readBin(path, "raw", file.size(path))
    n <- length(bytes)
    cut <- file.path(dir, paste0("cut.ndjson.", ext))
    for (place in list(c(whole = n), c(middle = n %/% 2), c(in_trailer = n - 3))) {
      writeBin(bytes[seq_len(place)], cut)
      for (kind in names(kinds)) {
        info <- paste(ext, names(place), kind)
        con <- kinds[[kind]](cut)
        opened <- isOpen(con)
        got <- tryCatch(ndjson_read(con), error = identity)
        # One left unopened is kestle's to close, whatever the outcome.
        expect_identical(as.integer(con) %in% getAllConnections(), opened, info = info)
        if (opened) close(con)
        if (place == n) {
          expect_identical(got, records, info = info)
        } else {
          expect_s3_class(got, "kestle_file_error")
          expect_identical(got$code, "truncated", info = info)
        }
      }
    }
  }
})

test_that("a text-mode connection gives every byte after the caller's lines, or is refused", {
  dir <- tempfile("kestle-held-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # More than R's read-ahead buffer; a "\r" inside a record (JSON
  # whitespace), within what R reads ahead of the header.
  records <- lapply(1:3000, function(i) list(id = i))
  body <- paste0('{"a":\r1}\n', paste0(sprintf('{"id":%d}', 1:3000), "\n", collapse = ""))
  after_header <- c(list(list(a = 1L)), records)
  openers <- list(
    plain = function(p) file(p, "r"), gz = function(p) gzfile(p, "r"),
    bz2 = function(p) bzfile(p, "r"), xz = function(p) xzfile(p, "r"),
    pipe = function(p) pipe(paste("cat", shQuote(p)), "r"))
  # R cannot seek a bzip2 or xz stream back to where its lines stand.
  refused <- c("bz2", "xz")
  # The header ends with "\n", or with a lone "\r", after which R's line
  # reader holds the next byte; or a NUL follows it, at which R's text
  # reads would cut the line.
  contents <- list(
    newline = paste0('{"meta":1}\n', body),
    lone_cr = paste0('{"meta":1}\r', body),
    nul = c(charToRaw('{"meta":1}\n{"a":1}'), as.raw(0), charToRaw('{"b":2}\n')))
  for (content in names(contents)) {
    plain <- file.path(dir, "t.ndjson")
    bytes <- contents[[content]]
    writeBin(if (is.raw(bytes)) bytes else charToRaw(bytes), plain)
    for (kind in names(openers)) {
      path <- if (kind %in% c("plain", "pipe")) plain else paste0(plain, ".", kind)
      if (path != plain) {
        con <- list(gz = gzfile, bz2 = bzfile, xz = xzfile)[[kind]](path, "wb")
        writeBin(readBin(plain, "raw", file.size(plain)), con)
        close(con)
      }
      for (fresh in c(TRUE, FALSE)) {
        # Read whole, the line that the header ends with "\r" holds two values.
        # The byte R holds after it is lost to a pipe, which cannot seek
        # back to it.
        if (content == "lone_cr" && (fresh || kind == "pipe")) next
        info <- paste(content, kind, if (fresh) "fresh" else "after readLines()")
        con <- openers[[kind]](path)
        if (!fresh) expect_identical(readLines(con, 1), '{"meta":1}', info = info)
        got <- tryCatch(ndjson_read(con), error = identity)
        close(con)
        if (kind %in% refused) {
          expect_identical(got$code, "not_seekable", info = info)
          expect_match(conditionMessage(got), 'pass the path, or the connection unopened', info = info)
        } else if (content == "nul") {
          expect_s3_class(got, "kestle_file_error")
          expect_match(conditionMessage(got), "NUL byte", info = info)
        } else {
          want <- if (fresh) c(list(list(meta = 1L)), after_header) else after_header
          expect_identical(got, want, info = info)
        }
      }
    }
  }
})

test_that("every file error has the code of what failed", {
  dir <- tempfile("kestle-codes-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  at <- function(name) file.path(dir, name)
  writeLines("[1]", at("plain.json"))
  ndjson_write(list(1L, 2L), at("ok.ndjson.gz"))
  gz <- readBin(at("ok.ndjson.gz"), "raw", 1e4)
  writeBin(gz[seq_len(length(gz) - 3)], at("cut.ndjson.gz"))
  writeBin(c(gz, charToRaw("garbage")), at("garbage.ndjson.gz"))
  writeLines("[1]", at("named.json.gz"))
  file.symlink("loop", at("loop"))
  dir.create(at("folder"))
  ndjson_write(list(1L, 2L), at("ok.ndjson.bz2"))
  cases <- list(
    not_found = quote(json_read(at("none.json"))),
    not_found = quote(ndjson_read(gzfile(at("none.ndjson.gz")))),
    not_found = quote(json_write(1, at("none/x.json"))),
    is_directory = quote(json_read(at("folder"))),
    is_directory = quote(json_write(1, at("folder"))),
    link_loop = quote(json_read(at("loop"))),
    link_loop = quote(json_write(1, at("loop"))),
    truncated = quote(ndjson_read(at("cut.ndjson.gz"))),
    corrupt = quote(ndjson_read(at("garbage.ndjson.gz"))),
    corrupt = quote(json_read(at("named.json.gz"))),
    not_seekable = quote(ndjson_read(at("ok.ndjson.gz"), range = c(0, 10))),
    not_seekable = quote(ndjson_ranges(file(at("plain.json")), 2)),
    not_seekable = quote({
      con <- bzfile(at("ok.ndjson.bz2"), "r")
      on.exit(close(con))
      readLines(con, 1)
      ndjson_read(con)
    }))
  if (file.exists("/proc/self/mem")) cases$read_failed <- quote(json_read("/proc/self/mem"))
  if (system2("mknod", c("-m", "666", at("full"), "c", "1", "7")) == 0) {
    cases <- c(cases, list(no_space = quote(json_write(1, at("full"))),
                           no_space = quote(json_write(1, file(at("full"), raw = TRUE)))))
  }
  for (i in seq_along(cases)) {
    info <- paste(names(cases)[[i]], deparse(cases[[i]], width.cutoff = 500L)[[1L]])
    err <- expect_condition_of(eval(cases[[i]]), "kestle_file_error")
    expect_identical(err$code, names(cases)[[i]], info = info)
  }
  # A failure the system names otherwise is the write's (a file-size limit).
  out <- run_child(sprintf(
    "cat(tryCatch(json_write(strrep('y', 102491), '%s'), error = function(e) e$code), '\\n')",
    at("big.json")), setup = c("trap '' XFSZ", "ulimit -f 100"))
  expect_identical(out[[length(out)]], "write_failed ")
})
