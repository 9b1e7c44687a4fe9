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
