# A long call notices an interrupt (Ctrl-C) within about a second and leaves
# through R's interrupt, in each direction and in each phase of a parse.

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
    # The text is made at once; compressing it takes the time.
    compress = c("x <- json_encode(as.list(runif(4e6)))",
                 "call <- quote(json_write(x, tempfile(fileext = '.json.xz')))")
  )
  # Record streams on one thread, and converted on it while workers load.
  streams <- c("convert", "no_collection", "table")
  for (name in names(calls)) for (threads in if (name %in% streams) 1:2 else 1L) {
    out <- run_child(setup = if (name == "table") "export R_VSIZE=16G", c(
      sprintf("options(kestle.threads = %d)", threads),
      calls[[name]],
      "system(sprintf('(sleep 2; kill -INT %d) &', Sys.getpid()))",
      "start <- proc.time()[['elapsed']]",
      "how <- tryCatch({eval(call); 'finished'}, interrupt = function(e) 'interrupted')",
      "cat(how, proc.time()[['elapsed']] - start, '\\n')"
    ))
    result <- strsplit(out[length(out)], " ")[[1]]
    expect_identical(result[[1]], "interrupted", info = paste(name, threads))
    expect_lt(as.numeric(result[[2]]), 5,
              label = paste(name, "on", threads, "threads: seconds to the interrupt"))
  }
})
