# Speed and memory of kestle beside the floor of its own design (Jansson
# alone) and beside the JSON packages R users would pick instead. Run by
# `make bench`, which installs the peers into bench/lib and compiles the
# floor helper; writes bench/results.md and bench/results.png.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[[1]]
floor_so <- args[[2]]
source(file.path("bench", "common.R"))

corpora <- c("canada", "citm_catalog", "gsoc-2018", "mesh", "twitter_quoted_ids")
corpus_path <- function(name) file.path(data_dir, paste0(name, ".json"))
read_raw <- function(path) readBin(path, "raw", file.size(path))
as_text <- function(raw) {
  text <- rawToChar(raw)
  Encoding(text) <- "UTF-8"
  text
}

# Options that keep arrays as lists and {} apart from [] where a peer has them.
yyjsonr_opts <- yyjsonr::opts_read_json(
  obj_of_arrs_to_df = FALSE, arr_of_objs_to_df = FALSE, arr_of_arrs_to_matrix = FALSE,
  length1_array_asis = TRUE, empty_array = "list", empty_object = "named_list"
)
simdjson_parse <- function(raw) {
  RcppSimdJson::fparse(raw, max_simplify_lvl = "list", empty_array = list(),
                       empty_object = structure(list(), names = character()))
}

# Medians of repeated runs, each timed with bench's high-resolution clock
# after a full collection, so that one run does not pay for the garbage of
# the one before. The expressions take turns, one run of each per round:
# this machine speeds up and slows down over minutes, and a drift then
# touches every entry of a table alike instead of whichever ran during it.
# An expression that fails once is left out and reported.
medians <- function(exprs, env, iterations = if (quick) 3 else 10) {
  time_once <- function(name) {
    invisible(gc())
    as.numeric(bench::bench_time(eval(exprs[[name]], env))[["real"]])
  }
  warmup <- vapply(names(exprs), function(name) {
    tryCatch(time_once(name),
             error = function(e) {
               message(sprintf("  %s fails: %s", name, conditionMessage(e)))
               NA_real_
             })
  }, numeric(1))
  # A run of many seconds (jsonlite writing canada) needs fewer repeats.
  runs <- ifelse(is.na(warmup), 0, ifelse(warmup > 5, min(iterations, 3), iterations))
  times <- lapply(runs, function(n) numeric(0))
  for (round in seq_len(max(runs))) {
    for (name in names(exprs)[runs >= round]) times[[name]] <- c(times[[name]], time_once(name))
  }
  vapply(names(exprs), function(name) if (runs[[name]]) median(times[[name]]) else NA_real_, numeric(1))
}

numbers_of <- function(x) {
  if (!is.list(x)) return(if (is.numeric(x)) as.double(x) else double())
  unlist(rapply(list(x), as.double, classes = c("numeric", "integer"), how = "unlist"),
         use.names = FALSE)
}

fmt_ms <- function(s) ifelse(is.na(s), "fails", sprintf("%.1f", s * 1000))
fmt_ratio <- function(r) ifelse(is.na(r), "-", sprintf("%.2f", r))

# --- parse and encode on each corpus ---------------------------------------
parse_rows <- list()
encode_rows <- list()
precision <- list()
for (corpus in corpora) {
  message("corpus ", corpus)
  raw <- read_raw(corpus_path(corpus))
  text <- as_text(raw)
  size_mb <- length(raw) / 1e6
  env <- environment()

  p <- medians(alist(
    kestle_raw = json_parse(raw),
    kestle_string = json_parse(text),
    jansson_floor = .Call("floor_load", raw),
    jsonlite = jsonlite::parse_json(text),
    rjson = rjson::fromJSON(text, simplify = FALSE),
    yyjsonr = yyjsonr::read_json_str(text, opts = yyjsonr_opts),
    RcppSimdJson = simdjson_parse(raw)
  ), env)
  parse_rows[[corpus]] <- data.frame(corpus = corpus, mb = size_mb, impl = names(p), seconds = p)

  x <- json_parse(raw)
  tree <- .Call("floor_tree", charToRaw(json_encode(x)))
  peers <- alist(
    kestle = json_encode(x),
    jansson_floor = .Call("floor_dump", tree),
    jansson_build = .Call("floor_build_dump", tree),
    jsonlite = jsonlite::toJSON(x, auto_unbox = TRUE, digits = NA, null = "null"),
    rjson = rjson::toJSON(x),
    yyjsonr = yyjsonr::write_json_str(x, auto_unbox = TRUE)
  )
  e <- medians(peers, env)
  encode_rows[[corpus]] <- data.frame(corpus = corpus, mb = size_mb, impl = names(e), seconds = e)

  # Do the doubles survive a trip through each writer's text?
  want <- numbers_of(x)
  for (impl in c("kestle", "jsonlite", "rjson", "yyjsonr")) {
    written <- tryCatch(as.character(eval(peers[[impl]], env)), error = function(e) NULL)
    got <- if (is.null(written)) NULL else tryCatch(numbers_of(json_parse(written)),
                                                    error = function(e) NULL)
    precision[[paste(corpus, impl)]] <- data.frame(
      corpus = corpus, impl = impl, numbers = length(want),
      changed = if (is.null(got) || length(got) != length(want)) NA else sum(got != want)
    )
  }
  rm(x, tree)
  invisible(gc())
}
parse_df <- do.call(rbind, parse_rows)
encode_df <- do.call(rbind, encode_rows)
precision_df <- do.call(rbind, precision)

# --- twitter.json: integers beyond 2^53 --------------------------------------
twitter <- read_raw(corpus_path("twitter"))
refusal <- tryCatch({
  json_parse(twitter)
  NULL
}, kestle_parse_error = identity)
pointer_get <- function(x, pointer) {
  for (part in strsplit(sub("^/", "", pointer), "/")[[1]]) {
    x <- if (grepl("^[0-9]+$", part) && is.null(names(x))) x[[as.integer(part) + 1L]] else x[[part]]
  }
  x
}
exact <- pointer_get(json_read(corpus_path("twitter_quoted_ids")), refusal$path)
rounded <- list(
  jsonlite = sprintf("%.0f", pointer_get(jsonlite::parse_json(as_text(twitter)), refusal$path)),
  rjson = sprintf("%.0f", pointer_get(rjson::fromJSON(as_text(twitter), simplify = FALSE), refusal$path)),
  RcppSimdJson = sprintf("%.0f", pointer_get(simdjson_parse(twitter), refusal$path))
)

# --- memory -----------------------------------------------------------------
peak_kb <- function(code) {
  out <- system2("/usr/bin/time", c("-f", "peak=%M", "Rscript", "-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE)
  list(peak = as.numeric(sub("peak=", "", grep("^peak=", out, value = TRUE))) * 1024,
       out = out)
}
memory_rows <- list()
for (corpus in corpora) {
  path <- corpus_path(corpus)
  base <- sprintf("library(kestle); dyn.load('%s'); raw <- readBin('%s', 'raw', file.size('%s'))",
                  floor_so, path, path)
  baseline <- peak_kb(base)$peak
  floor_peak <- peak_kb(paste0(base, "; invisible(.Call('floor_load', raw))"))$peak
  k <- peak_kb(paste0(base, "; rm(raw); x <- json_read('", path, "'); cat('size=', object.size(x), '\\n', sep = '')"))
  object_bytes <- as.numeric(sub("size=", "", grep("^size=", k$out, value = TRUE)))
  memory_rows[[corpus]] <- data.frame(
    corpus = corpus, text_mb = file.size(path) / 1e6,
    object_mb = object_bytes / 1e6,
    baseline_mb = baseline / 1e6, floor_peak_mb = floor_peak / 1e6, kestle_peak_mb = k$peak / 1e6,
    ratio = k$peak / (floor_peak + object_bytes)
  )
}
memory_df <- do.call(rbind, memory_rows)

# --- scaling ----------------------------------------------------------------
records <- vapply(json_read(corpus_path("twitter_quoted_ids"))$statuses, json_encode, "")
record_mb <- mean(nchar(records, "bytes")) / 1e6
scale_rows <- list()
for (target_mb in if (quick) c(1, 10) else c(1, 10, 100)) {
  n <- ceiling(target_mb / record_mb)
  doc <- paste0("[", paste(rep_len(records, n), collapse = ","), "]")
  doc_raw <- charToRaw(doc)
  rm(doc)
  size_mb <- length(doc_raw) / 1e6
  value <- json_parse(doc_raw)
  tree <- .Call("floor_tree", doc_raw)
  env <- environment()
  # At 100 MB a run takes seconds, and the first after a collection pays for
  # growing R's heap again: five runs, so that the median is a typical one.
  iterations <- if (target_mb >= 100) 5 else 10
  t <- medians(alist(parse = json_parse(doc_raw), encode = json_encode(value),
                     parse_floor = .Call("floor_load", doc_raw),
                     build_floor = .Call("floor_build_dump", tree)), env, iterations)
  scale_rows[[length(scale_rows) + 1]] <- data.frame(
    target_mb = target_mb, mb = size_mb,
    parse_ms_per_mb = t[["parse"]] * 1000 / size_mb,
    encode_ms_per_mb = t[["encode"]] * 1000 / size_mb,
    parse_floor_ms_per_mb = t[["parse_floor"]] * 1000 / size_mb,
    build_floor_ms_per_mb = t[["build_floor"]] * 1000 / size_mb
  )
  rm(value, doc_raw, tree)
  invisible(gc())
}
scale_df <- do.call(rbind, scale_rows)

# --- one large document: memory in fresh processes ---------------------------
work <- file.path(out_dir, "work")
big_doc <- function(mb) {
  path <- file.path(work, sprintf("citm-%dMB.json", mb))
  if (!file.exists(path)) {
    unit <- read_raw(corpus_path("citm_catalog"))
    n <- ceiling(mb * 1e6 / length(unit))
    con <- file(path, "wb")
    writeBin(charToRaw("["), con)
    for (i in seq_len(n)) writeBin(c(if (i > 1) charToRaw(","), unit), con)
    writeBin(charToRaw("]"), con)
    close(con)
  }
  path
}
large_rows <- list()
for (mb in if (quick) 100 else c(100, 1000)) {
  path <- big_doc(mb)
  base <- sprintf("raw <- readBin('%s', 'raw', file.size('%s'))", path, path)
  input <- peak_kb(base)$peak
  k <- peak_kb(sprintf("library(kestle); %s; x <- json_parse(raw); cat('size=', object.size(x), '\\n', sep = '')", base))
  object_bytes <- as.numeric(sub("size=", "", grep("^size=", k$out, value = TRUE)))
  # The whole text on R's thread (ks_parse, no split), beside Jansson alone
  # loading it: the input and its tree.
  tree <- peak_kb(sprintf("dyn.load('%s'); %s; invisible(.Call('floor_load', raw))", floor_so, base))$peak
  whole <- peak_kb(sprintf("library(kestle); %s; x <- .Call(kestle:::ks_parse, raw)", base))$peak
  j <- if (mb <= 100) {
    peak_kb(sprintf("%s; x <- jsonlite::parse_json(rawToChar(raw))", base))$peak
  } else NA
  large_rows[[length(large_rows) + 1L]] <- data.frame(
    mb = file.size(path) / 1e6, input_mb = input / 1e6, object_mb = object_bytes / 1e6,
    kestle_mb = k$peak / 1e6, jsonlite_mb = j / 1e6,
    ratio = (k$peak - input) / object_bytes,
    tree_mb = tree / 1e6, whole_mb = whole / 1e6
  )
  if (mb > 100) unlink(path)
}
large_df <- do.call(rbind, large_rows)

# --- small documents: what one call costs ------------------------------------
# An API client parses thousands of small responses: one such text, parsed
# by each reader many times, so that a call's own set-up shows beside the
# peers' whole parse. Each figure is the median of rounds of bench::mark
# (the readers in turn, each round), in microseconds.
small_text <- '{"id":7,"name":"a","tags":["x","y"],"score":0.5}'
small_exprs <- alist(
  ks_parse = .Call(kestle:::ks_parse, small_text),
  json_parse = json_parse(small_text),
  yyjsonr = yyjsonr::read_json_str(small_text),
  jsonlite = jsonlite::parse_json(small_text),
  rjson = rjson::fromJSON(small_text, simplify = FALSE),
  RcppSimdJson = RcppSimdJson::fparse(small_text, max_simplify_lvl = "list")
)
small_rounds <- vapply(seq_len(if (quick) 3 else 9), function(round) {
  vapply(names(small_exprs), function(name) {
    m <- bench::mark(exprs = small_exprs[name], min_iterations = 20000, check = FALSE,
                     time_unit = "us")
    as.numeric(m$median)
  }, numeric(1))
}, numeric(length(small_exprs)))
small_us <- apply(small_rounds, 1, median)
small_targets <- c(ks_parse = "at most 1.5x", json_parse = "at most 2.5x")
small_df <- data.frame(
  reader = names(small_us), us = sprintf("%.1f", small_us),
  vs_yyjsonr = sprintf("%.2fx", small_us / small_us[["yyjsonr"]]),
  target = ifelse(names(small_us) %in% names(small_targets), small_targets[names(small_us)], "")
)

# --- JSON Lines ----------------------------------------------------------------
# Records are the objects of 60 to 1200 bytes found anywhere in three corpora,
# drawn at random into a file of a million lines (generated here, not kept).
write_records <- function(n, path) corpus_records(data_dir, n, path)
n_lines <- if (quick) 1e5 else 1e6
lines_path <- write_records(n_lines, file.path(work, "records.ndjson"))
lines_mb <- file.size(lines_path) / 1e6
message("JSON Lines: ", n_lines, " records, ", round(lines_mb), " MB")
env <- environment()
# R's part of a read alone: the file's values on a tape outside R, made here
# untimed, from which R makes the value ndjson_read returns (checked below on
# the first lines).
lines_tape <- .Call("floor_tape", lines_path)
ndjson_times <- c(medians(alist(
  kestle = ndjson_read(lines_path),
  kestle_handler = ndjson_read(lines_path, handler = function(chunk) NULL),
  jansson_floor = .Call("floor_lines", lines_path),
  r_floor = .Call("floor_from_tape", lines_tape),
  line_by_line_floor = .Call("floor_line_by_line", lines_path, lines_tape),
  yyjsonr = yyjsonr::read_ndjson_file(lines_path, type = "list")
), env, iterations = 3), medians(alist(
  # Minutes a run: timed once after the warm-up.
  jsonlite = jsonlite::stream_in(file(lines_path), verbose = FALSE, simplifyVector = FALSE,
                                 simplifyDataFrame = FALSE, simplifyMatrix = FALSE)
), env, iterations = 1))
rm(lines_tape)
ndjson_times[["jansson_plus_r_floor"]] <- ndjson_times[["jansson_floor"]] + ndjson_times[["r_floor"]]
ndjson_times <- ndjson_times[c("kestle", "kestle_handler", "jansson_floor", "r_floor", "jansson_plus_r_floor",
                               "line_by_line_floor", "yyjsonr", "jsonlite")]
# What R's collector takes of one read (gc.time(), elapsed).
collector <- vapply(alist(
  kestle = ndjson_read(lines_path),
  kestle_handler = ndjson_read(lines_path, handler = function(chunk) NULL)
), function(call) {
  invisible(gc())
  before <- gc.time()[[3]]
  eval(call, env)
  gc.time()[[3]] - before
}, numeric(1))
# The same 10,000 records as a column and as a file, timed side by side.
column <- readLines(lines_path, n = 10000, encoding = "UTF-8")
column_path <- file.path(work, "column.ndjson")
writeLines(column, column_path, useBytes = TRUE)
column_tape <- .Call("floor_tape", column_path)
column_value <- ndjson_read(column_path)
if (!identical(.Call("floor_from_tape", column_tape), column_value) ||
    !identical(.Call("floor_line_by_line", column_path, column_tape), column_value)) {
  stop("the R floor does not make the value that ndjson_read returns")
}
rm(column_tape, column_value)
column_time <- medians(alist(ndjson_parse = ndjson_parse(column), ndjson_read = ndjson_read(column_path)),
                       env, iterations = 20)
unlink(column_path)

# With a handler, memory must not grow with the file.
handler_rows <- list()
for (n in if (quick) c(1e5, 3e5) else c(3e5, 3e6)) {
  path <- write_records(n, file.path(work, "handler.ndjson"))
  k <- peak_kb(sprintf("library(kestle); n <- ndjson_read('%s', handler = function(chunk) NULL)", path))
  handler_rows[[length(handler_rows) + 1L]] <- data.frame(records = n, mb = file.size(path) / 1e6,
                                                          peak_mb = k$peak / 1e6)
  unlink(path)
}
handler_df <- do.call(rbind, handler_rows)

# Writing: jsonlite::stream_out takes only data frames, so both write the rows
# of one flat data frame (kestle as a list of rows).
set.seed(7)
n_rows <- if (quick) 2e4 else 2e5
flat <- data.frame(id = seq_len(n_rows), name = sample(c("caf\u00e9", "gare", "quai"), n_rows, TRUE),
                   score = round(runif(n_rows), 3), ok = runif(n_rows) > 0.5,
                   when = format(as.Date("2024-01-01") + sample(0:365, n_rows, TRUE)))
rows <- .mapply(function(...) list(...), unclass(flat), NULL)
out_path <- file.path(work, "out.ndjson")
# The floor: Jansson building the same records through its own API and
# writing them; and the same for the column of doubles alone, whose 17-digit
# formatting is most of it.
array_tree <- function(records) .Call("floor_tree", charToRaw(paste0("[", paste(ndjson_encode(records), collapse = ","), "]")))
rows_tree <- array_tree(rows)
reals_tree <- array_tree(lapply(rows, `[`, "score"))
write_times <- medians(alist(
  kestle = ndjson_write(rows, out_path),
  jansson_build = .Call("floor_build_lines", rows_tree, out_path),
  jansson_build_doubles = .Call("floor_build_lines", reals_tree, out_path),
  jsonlite = jsonlite::stream_out(flat, file(out_path), verbose = FALSE, digits = NA),
  yyjsonr = yyjsonr::write_ndjson_file(flat, out_path)
), env, iterations = 3)
rm(rows_tree, reals_tree)
unlink(c(lines_path, out_path))

# --- report -----------------------------------------------------------------
speed_table <- function(df, floor_name = "jansson_floor") {
  rows <- lapply(split(df, df$corpus)[corpora], function(d) {
    k <- d$seconds[d$impl %in% c("kestle", "kestle_raw")]
    f <- d$seconds[d$impl == floor_name]
    data.frame(corpus = d$corpus, implementation = d$impl, `median ms` = fmt_ms(d$seconds),
               `MB/s` = ifelse(is.na(d$seconds), "-", sprintf("%.0f", d$mb / d$seconds)),
               `x kestle` = fmt_ratio(d$seconds / k), `x floor` = fmt_ratio(d$seconds / f),
               check.names = FALSE)
  })
  do.call(rbind, rows)
}

cpu <- tryCatch(sub(".*:\\s*", "", grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)),
                error = function(e) "unknown")
versions <- vapply(c("kestle", "jsonlite", "rjson", "yyjsonr", "RcppSimdJson", "bench"),
                   function(p) format(packageVersion(p)), "")
ratio_of <- function(df, impl, corpus, base) {
  d <- df[df$corpus == corpus, ]
  d$seconds[d$impl == impl] / d$seconds[d$impl == base]
}
headline <- data.frame(
  corpus = corpora,
  `parse / floor` = sprintf("%.2f", vapply(corpora, function(c) ratio_of(parse_df, "kestle_raw", c, "jansson_floor"), 0)),
  `encode / floor` = sprintf("%.2f", vapply(corpora, function(c) ratio_of(encode_df, "kestle", c, "jansson_floor"), 0)),
  `encode / build floor` = sprintf("%.2f", vapply(corpora, function(c) ratio_of(encode_df, "kestle", c, "jansson_build"), 0)),
  `jsonlite encode / kestle` = sprintf("%.1f", vapply(corpora, function(c) ratio_of(encode_df, "jsonlite", c, "kestle"), 0)),
  `peak memory / (floor + result)` = sprintf("%.2f", memory_df$ratio),
  check.names = FALSE
)

lines <- c(
  "# kestle benchmark results",
  "",
  sprintf("Written by `make bench` on %s. Machine: %s, %d cores, %.0f GB. %s; Jansson %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cpu, parallel::detectCores(),
          as.numeric(system("awk '/MemTotal/ {print $2}' /proc/meminfo", intern = TRUE)) / 1048576,
          R.version.string, jansson_version()[["runtime"]]),
  sprintf("Packages: %s.", paste(names(versions), versions, collapse = ", ")),
  if (quick) "**Quick run (KESTLE_BENCH_QUICK): fewer iterations, no 100 MB document.**",
  "",
  "Medians of repeated runs in one R process (`bench::bench_time`, after a `gc()` each). *floor* is Jansson alone with the same",
  "flags, compiled by the benchmark: for parsing, `json_loadb` and `json_decref` of the same bytes;",
  "for encoding, the two `json_dumpb` passes over an already built tree; *build floor* (`jansson_build`)",
  "adds Jansson building the same tree through its own API (`json_deep_copy`) and freeing it. kestle itself writes the text",
  "in one pass where it can, into a buffer sized while the tree is built. Peers: `jsonlite::parse_json`,",
  "`rjson::fromJSON(simplify = FALSE)`, `yyjsonr::read_json_str` with `obj_of_arrs_to_df`,",
  "`arr_of_objs_to_df` and `arr_of_arrs_to_matrix` off, `length1_array_asis` on and list forms for `[]`",
  "and `{}` (yyjsonr has no option to keep an array of scalars as a list: it still simplifies those to",
  "vectors), and `RcppSimdJson::fparse(max_simplify_lvl = \"list\")` with list forms for `[]` and `{}`.",
  "",
  "## Headline",
  "",
  md_table(headline),
  "",
  "## Parse",
  "",
  md_table(speed_table(parse_df)),
  "",
  "## Encode (the value `json_parse` returns)",
  "",
  "`jsonlite::toJSON(x, auto_unbox = TRUE, digits = NA, null = \"null\")`, `rjson::toJSON(x)`,",
  "`yyjsonr::write_json_str(x, auto_unbox = TRUE)`.",
  "",
  md_table(speed_table(encode_df)),
  "",
  "## Do the doubles survive?",
  "",
  "Each writer's text read back with `json_parse`; *changed* counts numbers that are not the same",
  "double as before (NA: the text did not read back with the same structure).",
  "",
  md_table(data.frame(corpus = precision_df$corpus, writer = precision_df$impl,
                      numbers = precision_df$numbers,
                      changed = ifelse(is.na(precision_df$changed), "NA", precision_df$changed))),
  "",
  "## twitter.json: integers beyond 2^53",
  "",
  sprintf("kestle refuses it: `%s` (code `%s`, path `%s`).", conditionMessage(refusal), refusal$code,
          refusal$path),
  sprintf("The same value in twitter_quoted_ids.json is the string \"%s\"; the peers return %s.",
          exact, paste(sprintf("%s %s", names(rounded), unlist(rounded)), collapse = ", ")),
  "",
  "## Memory",
  "",
  "Peak resident memory (GNU time) of an `Rscript` that reads the file's bytes and then: nothing",
  "(*baseline*), Jansson alone loading them (*floor peak*), or `json_read` (*kestle peak*, raw bytes",
  "dropped first). *result* is R's own allocation for the value, its `object.size`.",
  "Ratio: kestle peak / (floor peak + result).",
  "",
  md_table(data.frame(corpus = memory_df$corpus, `text MB` = sprintf("%.1f", memory_df$text_mb),
                      `result MB` = sprintf("%.1f", memory_df$object_mb),
                      `baseline MB` = sprintf("%.0f", memory_df$baseline_mb),
                      `floor peak MB` = sprintf("%.0f", memory_df$floor_peak_mb),
                      `kestle peak MB` = sprintf("%.0f", memory_df$kestle_peak_mb),
                      ratio = sprintf("%.2f", memory_df$ratio), check.names = FALSE)),
  "",
  "## Scaling",
  "",
  "Records of twitter_quoted_ids.json repeated inside one array. Beside each, the same figure",
  "for its floor: Jansson alone loading the text (parse), and building the tree through its API,",
  "serialising it twice and freeing it (encode).",
  "",
  md_table(data.frame(`size MB` = sprintf("%.1f", scale_df$mb),
                      `parse ms/MB` = sprintf("%.2f", scale_df$parse_ms_per_mb),
                      `encode ms/MB` = sprintf("%.2f", scale_df$encode_ms_per_mb),
                      `parse vs 1 MB` = sprintf("%.2f", scale_df$parse_ms_per_mb / scale_df$parse_ms_per_mb[1]),
                      `encode vs 1 MB` = sprintf("%.2f", scale_df$encode_ms_per_mb / scale_df$encode_ms_per_mb[1]),
                      `parse floor vs 1 MB` = sprintf("%.2f", scale_df$parse_floor_ms_per_mb / scale_df$parse_floor_ms_per_mb[1]),
                      `build floor vs 1 MB` = sprintf("%.2f", scale_df$build_floor_ms_per_mb / scale_df$build_floor_ms_per_mb[1]),
                      check.names = FALSE)),
  "",
  "## One large document",
  "",
  "citm_catalog.json repeated inside one array, parsed from its raw bytes in a fresh `Rscript`;",
  "peak resident memory (GNU time). *input*: the process with only the bytes loaded. Ratio:",
  "(kestle peak - input) / result. The tree is released member by member while the R value grows.",
  "",
  md_table(data.frame(`size MB` = sprintf("%.0f", large_df$mb),
                      `input MB` = sprintf("%.0f", large_df$input_mb),
                      `result MB` = sprintf("%.0f", large_df$object_mb),
                      `kestle peak MB` = sprintf("%.0f", large_df$kestle_mb),
                      `jsonlite peak MB` = ifelse(is.na(large_df$jsonlite_mb), "-", sprintf("%.0f", large_df$jsonlite_mb)),
                      ratio = sprintf("%.2f", large_df$ratio), check.names = FALSE)),
  "",
  "The same documents read whole on R's thread (`ks_parse`, never split) beside Jansson alone loading",
  "them (*input + tree*): the value grows into the memory the tree gives back as it is converted.",
  "",
  md_table(data.frame(`size MB` = sprintf("%.0f", large_df$mb),
                      `input + tree MB` = sprintf("%.0f", large_df$tree_mb),
                      `ks_parse peak MB` = sprintf("%.0f", large_df$whole_mb),
                      `ks_parse / (input + tree)` = sprintf("%.2f", large_df$whole_mb / large_df$tree_mb),
                      check.names = FALSE)),
  "",
  "## Small documents",
  "",
  sprintf("`%s` parsed by each reader with its defaults; median of rounds of `bench::mark`", small_text),
  "(at least 20,000 calls a round, the readers in turn), in microseconds.",
  "",
  md_table(data.frame(reader = small_df$reader, `us per call` = small_df$us,
                      `vs yyjsonr` = small_df$vs_yyjsonr, target = small_df$target,
                      check.names = FALSE)),
  "",
  "## JSON Lines",
  "",
  sprintf("%s records (%.0f MB), objects of 60 to 1200 bytes from citm_catalog, gsoc-2018 and", format(n_lines, big.mark = ","), lines_mb),
  "twitter_quoted_ids drawn at random. *floor*: Jansson alone reading the file in 4 MB blocks and",
  "loading and freeing each line. *r_floor*: R alone making the value that `ndjson_read` returns",
  "(the same lists, scalars, strings and shared names vectors) from a tape of the file's values made",
  "beforehand outside R: no JSON is read, so this is what R costs any reader of this value, its",
  "collector included; *jansson_plus_r_floor* is the two floors added; *line_by_line_floor* is the two",
  "in turn, as a reader must take them (Jansson loads a line, R makes its value from the tape, Jansson",
  "frees the tree), with no code of kestle's. `jsonlite::stream_in(file(path), simplifyVector = FALSE,",
  "simplifyDataFrame = FALSE, simplifyMatrix = FALSE)` (the options closest to lists);",
  "`yyjsonr::read_ndjson_file(path, type = \"list\")` (yyjsonr still simplifies arrays of scalars).",
  "",
  md_table(data.frame(implementation = names(ndjson_times), `median s` = sprintf("%.2f", ndjson_times),
                      `us/record` = sprintf("%.1f", ndjson_times / n_lines * 1e6),
                      `x floor` = sprintf("%.2f", ndjson_times / ndjson_times[["jansson_floor"]]),
                      `x kestle` = sprintf("%.2f", ndjson_times / ndjson_times[["kestle"]]),
                      check.names = FALSE)),
  "",
  sprintf("R's collector (`gc.time()`) took %.1f s of one `ndjson_read` of the whole file, %.1f s with a handler.",
          collector[["kestle"]], collector[["kestle_handler"]]),
  "",
  sprintf("`ndjson_parse` on a column of the first 10,000 lines: %.1f us/record (`ndjson_read` of the same lines: %.1f; of the whole file: %.1f).",
          column_time[["ndjson_parse"]] / 1e4 * 1e6, column_time[["ndjson_read"]] / 1e4 * 1e6,
          ndjson_times[["kestle"]] / n_lines * 1e6),
  "",
  "Peak memory of `ndjson_read(path, handler = function(chunk) NULL)` in a fresh process:",
  "",
  md_table(data.frame(records = format(handler_df$records, big.mark = ","),
                      `file MB` = sprintf("%.0f", handler_df$mb),
                      `peak MB` = sprintf("%.0f", handler_df$peak_mb),
                      `vs smallest` = sprintf("%.2f", handler_df$peak_mb / handler_df$peak_mb[1]),
                      check.names = FALSE)),
  "",
  sprintf("Writing the %s rows of a flat data frame (kestle: `ndjson_write` of the rows as lists;", format(n_rows, big.mark = ",")),
  "`jsonlite::stream_out(df, digits = NA)`; `yyjsonr::write_ndjson_file(df)`). *jansson_build*: Jansson alone",
  "building the same records through its API (`json_deep_copy`), writing each and freeing it;",
  "*jansson_build_doubles*: the same for the column of doubles (`score`) alone:",
  "",
  md_table(data.frame(implementation = names(write_times), `median s` = sprintf("%.3f", write_times),
                      `x kestle` = sprintf("%.2f", write_times / write_times[["kestle"]]),
                      check.names = FALSE)),
  "",
  "![kestle against the floor and the peers](results.png)"
)
writeLines(lines, file.path(out_dir, "results.md"))

# One chart: throughput per corpus, parse and encode side by side.
png(file.path(out_dir, "results.png"), width = 1400, height = 650, res = 110)
op <- par(mfrow = c(1, 2), mar = c(10, 4.5, 3, 1))
palette <- c(kestle_raw = "#1b6ca8", kestle = "#1b6ca8", kestle_string = "#6fa8d6",
             jansson_floor = "#999999", jansson_build = "#cccccc", jsonlite = "#e07b39", rjson = "#c44e52",
             yyjsonr = "#55a868", RcppSimdJson = "#8172b2")
for (what in c("parse", "encode")) {
  df <- if (what == "parse") parse_df else encode_df
  impls <- unique(df$impl)
  m <- sapply(corpora, function(c) {
    d <- df[df$corpus == c, ]
    setNames(d$mb / d$seconds, d$impl)[impls]
  })
  m[is.na(m)] <- 0
  barplot(m, beside = TRUE, col = palette[impls], las = 2, ylab = "MB/s (higher is faster)",
          ylim = c(0, max(m) * 1.45),
          main = sprintf("%s: throughput by corpus", what), border = NA, cex.names = 0.85)
  legend("topright", legend = impls, fill = palette[impls], border = NA, cex = 0.75, bty = "n")
}
par(op)
invisible(dev.off())
cat(lines, sep = "\n")
