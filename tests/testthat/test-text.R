# Text reaches JSON unchanged or not at all: bytes that are not valid in the
# encoding R declares for them are refused, never rewritten.

cafe <- c(encode = "\"Caf\u00e9\"", key = "{\"Caf\u00e9\":1}", parse = "Caf\u00e9")
refused <- c(
  encode = "refused: cannot encode invalid UTF-8 in a JSON string",
  key = "refused: cannot add object member (object key is not valid UTF-8?)",
  parse = "refused: invalid_utf8"
)
expected_in <- function(utf8_session) list(
  ascii = c(encode = "\"Cafe\"", key = "{\"Cafe\":1}", parse = "Cafe"),
  utf8 = cafe,
  latin1 = cafe,
  latin1_c1 = c(encode = "\"Caf\u20ac\u0081\"", key = "{\"Caf\u20ac\u0081\":1}",
                parse = "Caf\u20ac\u0081"),
  native_utf8_bytes = if (utf8_session) cafe else refused,
  native_latin1_bytes = refused,
  marked_bad_utf8 = refused
)

test_that("text in a UTF-8 session is taken as declared, and refused where it is not text", {
  skip_if_not(l10n_info()[["UTF-8"]], "the session's encoding is not UTF-8")
  got <- text_outcomes()
  expect_identical(got, expected_in(utf8_session = TRUE))
  # Unmarked bytes go to the library as they are, which names the place.
  err <- expect_parse_failure(paste0("[", text_cases(quoted = TRUE)$native_latin1_bytes, "]"),
                              list(code = "invalid_utf8", line = 1, column = 5, position = 5,
                                   message = "unable to decode byte 0xe9 near '\"Caf'"))
  # Two keys that R's translation would have made the same text.
  expect_encode_failure(structure(list(1, 2), names = c("<ff>", "\xff")),
                        "cannot add object member (object key is not valid UTF-8?)")
})

test_that("Latin-1 is read as R reads it, with its five undefined bytes as C1 controls", {
  high <- 0x80:0xff
  undefined <- c(0x81L, 0x8dL, 0x8fL, 0x90L, 0x9dL)
  latin1 <- function(bytes) {
    s <- rawToChar(as.raw(bytes))
    Encoding(s) <- "latin1"
    s
  }
  # R's own reading of each byte it defines (0x80 is the euro sign).
  want <- paste(vapply(high, function(b) {
    if (b %in% undefined) intToUtf8(b) else enc2utf8(latin1(b))
  }, ""), collapse = "")
  text <- latin1(high)
  expect_identical(json_parse(json_encode(text)), want)
  expect_identical(names(json_parse(json_encode(structure(list(1L), names = text)))), want)
  expect_identical(json_parse(latin1(c(0x22, high, 0x22))), want)
  expect_identical(utf8ToInt(want)[high %in% undefined], undefined)
})

test_that("a byte that is not ASCII is seen at every place of an eight-byte word", {
  # Strings long enough to be checked eight bytes at a time, with one bad
  # byte at each place of the first two words.
  for (n in 8:24) {
    for (at in 0:15) {
      if (at >= n) next
      bytes <- rep(charToRaw("a"), n)
      bytes[at + 1] <- as.raw(0xff)
      s <- rawToChar(bytes)
      Encoding(s) <- "UTF-8"
      info <- sprintf("length %d, byte %d", n, at)
      expect_encode_failure(s, "cannot encode invalid UTF-8 in a JSON string", info = info)
      expect_encode_failure(structure(list(1), names = s),
                            "cannot add object member (object key is not valid UTF-8?)",
                            info = info)
    }
  }
})

test_that("native text that grows on its way to UTF-8 comes out whole", {
  skip_on_os("windows")
  have <- tolower(gsub("[-_]", "", system2("locale", "-a", stdout = TRUE)))
  # Latin-1 text doubles (é is two bytes); Latin-9's euro sign (0xA4)
  # triples.
  cases <- list(
    list(locale = "en_US.ISO-8859-1", byte = 0xe9, char = "\u00e9"),
    list(locale = "en_US.ISO-8859-15", byte = 0xa4, char = "\u20ac")
  )
  for (case in cases) {
    if (!tolower(gsub("[-_]", "", case$locale)) %in% have) {
      skip(paste(case$locale, "is not installed (make deps installs it)"))
    }
    for (n in c(1, 7, 8, 100, 5000)) {
      out <- run_child(c(
        "stopifnot(!l10n_info()[['UTF-8']])",
        sprintf("s <- rawToChar(as.raw(rep(0x%x, %d)))", case$byte, n),
        "k <- structure(list(1L), names = s)",
        # The bytes, as hex, so that nothing translates them on the way.
        "hex <- function(x) paste(charToRaw(x), collapse = '')",
        "cat(hex(json_encode(list(s, k))), hex(json_parse(paste0('\"', s, '\"'))), '\n')"
      ), setup = sprintf("export LC_ALL=%s", case$locale))
      text <- strrep(case$char, n)
      hex <- function(x) paste(charToRaw(enc2utf8(x)), collapse = "")
      expect_identical(out[length(out)],
                       paste(hex(sprintf('["%s",{"%s":1}]', text, text)), hex(text), ""),
                       info = paste(case$locale, n))
    }
  }
})

test_that("text in the C locale is converted with every failure seen", {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)))
  writeLines(c(
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-text.R")))),
    "stopifnot(!l10n_info()[['UTF-8']])",
    "saveRDS(text_outcomes(), commandArgs(TRUE)[1])"
  ), script)
  lib <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  status <- system2(rscript, c("--vanilla", script, out), env = c("LC_ALL=C", lib))
  expect_identical(status, 0L)
  expect_identical(readRDS(out), expected_in(utf8_session = FALSE))
})
