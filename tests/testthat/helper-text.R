# Strings in each encoding that R declares, and what kestle makes of them in
# both directions. Sourced on its own by a child R in another locale too, so
# it uses nothing but base R and kestle.
text_cases <- function() {
  latin1 <- "Caf\xe9"
  Encoding(latin1) <- "latin1"
  bad_utf8 <- "Caf\xe9"
  Encoding(bad_utf8) <- "UTF-8"
  list(
    ascii = "Cafe",
    utf8 = "Caf\u00e9",
    latin1 = latin1,
    # Unmarked strings are in the session's encoding: these bytes are text
    # where it is UTF-8, and nowhere else.
    native_utf8_bytes = "Caf\xc3\xa9",
    # Latin-1 bytes in an unmarked string are text in no session here.
    native_latin1_bytes = "Caf\xe9",
    marked_bad_utf8 = bad_utf8
  )
}

# The text of the string, of an object keyed by it, and the value parsed from
# it between quotes; a refusal shows as its message or code.
text_outcome <- function(s) {
  refused <- function(e) paste("refused:", conditionMessage(e))
  c(
    encode = tryCatch(kestle::to_json(s), kestle_encode_error = refused),
    key = tryCatch(kestle::to_json(structure(list(1L), names = s)),
                   kestle_encode_error = refused),
    parse = tryCatch(kestle::parse_json(paste0("\"", s, "\"")),
                     kestle_parse_error = function(e) paste("refused:", e$code))
  )
}
