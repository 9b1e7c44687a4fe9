# The public JSONTestSuite: y_ files must load, n_ files must be refused, i_
# files may go either way, and none may bring R down. Its inputs travel with
# the tests as one archive (see JSONTestSuite/README.md).
suite_dir <- local({
  dir <- NULL
  function() {
    if (is.null(dir)) {
      dir <<- tempfile("JSONTestSuite-")
      utils::untar(test_path("JSONTestSuite", "test_parsing.tar.gz"), exdir = dir)
    }
    file.path(dir, "test_parsing")
  }
})

suite_files <- function(prefix) {
  files <- list.files(suite_dir(), pattern = paste0("^", prefix, "_.*\\.json$"), full.names = TRUE)
  expect_gt(length(files), 0)
  files
}

test_that("the whole suite is here", {
  expect_length(list.files(suite_dir()), 318)
})
# Accepted by the grammar, refused on purpose by the load flags.
refused_on_purpose <- c(
  y_object_duplicated_key.json = "duplicate_key",
  y_object_duplicated_key_and_value.json = "duplicate_key",
  y_object_escaped_null_in_key.json = "null_byte_in_key",
  y_string_null_escape.json = "null_character"
)

outcome <- function(file) {
  tryCatch({
    json_read(file)
    "parsed"
  }, kestle_parse_error = function(e) e$code, error = function(e) paste("other:", conditionMessage(e)))
}

test_that("every y_ file parses, but for the four the flags refuse", {
  for (file in suite_files("y")) {
    name <- basename(file)
    want <- if (name %in% names(refused_on_purpose)) refused_on_purpose[[name]] else "parsed"
    expect_identical(outcome(file), want, info = name)
  }
})

test_that("every n_ file fails with a parse error", {
  for (file in suite_files("n")) {
    got <- outcome(file)
    expect_false(got == "parsed" || startsWith(got, "other:"), info = paste(basename(file), got))
  }
})

test_that("every i_ file parses or fails with a parse error", {
  for (file in suite_files("i")) {
    expect_false(startsWith(outcome(file), "other:"), info = basename(file))
  }
})
