# A long call notices an interrupt (Ctrl-C) within about a second and leaves
# through R's interrupt, in each direction and in each phase of a parse. The
# time to notice it is counted in the CPU time of R's thread alone, from the
# signal to the end of the call: a busy machine slows that thread down, but
# does not make it do more work before it looks. The workers' time is left
# out, since they keep working for as long as the system keeps R's thread
# from its look, which is the machine's doing, not the call's.

test_that("long calls end soon after an interrupt, through R's interrupt condition", {
  skip_on_os("windows")
  calls <- list(
    # Two seconds in, the library is still loading the text.
    load = c("x <- paste0('[', strrep('[1.5,\"ab\",{\"k\":true}],', 3e6), '1]')",
             "call <- quote(json_parse(x))"),
    # Each line loads at once: the time goes to making R's values.
    convert = c("x <- rep('[1.5,\"ab\",{\"k\":true},[null,false]]', 3e6)",
                "call <- quote(ndjson_parse(x))"),
    encode = c("x <- rep(list(list(a = 1L, b = 'x', c = list(1.5, TRUE))), 3e6)",
               "call <- quote(json_encode(x))"),
    # Values R keeps once (true is R's own TRUE): no collection, so no
    # look for an interrupt but the conversion's own.
    no_collection = c("x <- rep('true', 5e7)", "call <- quote(ndjson_parse(x))"),
    # Records into columns: no R value per record, and with room for the
    # heap (R_VSIZE) no collection either, so no look but the table's own.
    table = c("x <- rep('{\"a\":1.5,\"b\":\"ab\",\"c\":true}', 2e7)",
              "call <- quote(ndjson_parse(x, as = 'data.frame'))"),
    # One string that the library writes with an escape a character: the
    # time goes to writing the text.
    dump = c("x <- strrep('\"', 3e8)", "call <- quote(json_encode(x))"),
    # Rows written by workers, while this thread waits for them.
    rows = c("x <- data.frame(a = runif(1e7), b = 'x', c = TRUE)", "call <- quote(json_encode(x))"),
    # The text is made at once; compressing it takes the time.
    compress = c("x <- json_encode(as.list(runif(4e6)))",
                 "call <- quote(json_write(x, tempfile(fileext = '.json.xz')))")
  )
  # Record streams on one thread, and converted on it while workers load.
  streams <- c("convert", "no_collection", "table", "rows")
  for (name in names(calls)) for (threads in if (name %in% streams) 1:2 else 1L) {
    # The signal's sender notes the CPU time of R's thread (user and system
    # ticks; the fields after the command's name, which ends with ") ") as
    # it sends it, and the child reads the same fields at its end.
    out <- run_child(setup = if (name == "table") "export R_VSIZE=16G", c(
      sprintf("options(kestle.threads = %d)", threads),
      calls[[name]],
      "stat <- sprintf('/proc/%d/task/%d/stat', Sys.getpid(), Sys.getpid())",
      "at_signal <- tempfile()",
      paste0("system(sprintf('(sleep 2; sed \"s/^.*) //\" %s | cut -d\" \" -f12,13 > %s.part; ",
             "mv %s.part %s; kill -INT %d) &', stat, at_signal, at_signal, at_signal, Sys.getpid()))"),
      "how <- tryCatch({eval(call); 'finished'}, interrupt = function(e) 'interrupted')",
      "fields <- strsplit(sub('^.*\\\\) ', '', readLines(stat)), ' ')[[1]]",
      "ticks <- as.numeric(system('getconf CLK_TCK', intern = TRUE))",
      "cpu <- sum(as.numeric(fields[12:13])) / ticks",
      "sent <- sum(scan(at_signal, quiet = TRUE)) / ticks",
      "cat(how, cpu - sent, '\\n')"
    ))
    result <- strsplit(out[length(out)], " ")[[1]]
    expect_identical(result[[1]], "interrupted", info = paste(name, threads))
    # A signal that lands while R fills a large result vector (no look for
    # an interrupt there) waits for that fill: more than a second of CPU on
    # a busy machine.
    expect_lt(as.numeric(result[[2]]), if (name == "no_collection") 3 else 1.5,
              label = paste(name, "on", threads, "threads: CPU seconds of R's thread from the interrupt to its end"))
  }
})
