# How kestle's conditions print. The fields keep the library's own text and
# numbers; conditionMessage() adds where the failure is and, for the refusals
# with a well-known remedy, what to do instead.

# Evaluates expr; a condition of `class` from it gains the given fields
# (NA and NULL ones left out) and is raised again.
with_fields <- function(expr, class, ...) {
  fields <- list(...)
  fields <- fields[!vapply(fields, function(f) is.null(f) || identical(f, NA_character_), NA)]
  if (length(fields) == 0L) return(expr)
  withCallingHandlers(expr, error = function(e) {
    if (!inherits(e, class)) return()
    for (name in names(fields)) e[[name]] <- fields[[name]]
    stop(e)
  })
}

known <- function(x) !is.null(x) && !is.na(x)

# "config.json:3:2: ", "events.ndjson:17:5: ", "record 17: ", "element 3: ".
# A record read from a byte range is named by the byte where its line
# starts, which an editor can go to; its number counts from the range.
where_prefix <- function(c) {
  if (known(c$offset) && known(c$file)) {
    column <- if (known(c$column)) sprintf(", column %d", c$column) else ""
    return(sprintf("%s: the line at byte %.0f (record %d of the range)%s: ", c$file, c$offset,
                   c$record, column))
  }
  if (known(c$record)) {
    column <- if (known(c$column)) paste0(":", c$column) else ""
    if (known(c$file)) return(sprintf("%s:%d%s: ", c$file, c$record, column))
    return(sprintf("record %d%s: ", c$record, if (known(c$column)) sprintf(", column %d", c$column) else ""))
  }
  if (known(c$index)) return(sprintf("element %d: ", c$index))
  if (known(c$file)) {
    if (known(c$line)) return(sprintf("%s:%d:%d: ", c$file, c$line, c$column))
    return(sprintf("%s: ", c$file))
  }
  ""
}

# A JSON Pointer as printed: a key can be megabytes long, so the printed
# form is cut (the `path` field keeps it whole).
shown_pointer <- function(path, limit = 200L) {
  if (nchar(path, "bytes") <= limit) return(path)
  sprintf("%s... (cut; the path field holds all %d bytes)", substr(path, 1L, limit),
          nchar(path, "bytes"))
}

conditionMessage.kestle_parse_error <- function(c) {
  out <- paste0(where_prefix(c), shown_message(c))
  # Without a file or record to carry it, the place follows the text.
  if (!known(c$record) && !known(c$file)) {
    if (known(c$line)) {
      out <- sprintf("%s at line %d, column %d (byte %d)", out, c$line, c$column, c$position)
    } else if (known(c$position)) {
      out <- sprintf("%s at byte %d", out, c$position)
    }
  }
  # The message quotes the pointer, unless it was cut at its buffer's end.
  if (known(c$path) && !grepl(c$path, c$message, fixed = TRUE)) {
    out <- sprintf("%s\nJSON Pointer: %s", out, shown_pointer(c$path))
  }
  if (known(c$element) && known(c$handed)) {
    out <- sprintf("%s\nIn element %.0f of the array; %.0f element%s handed to the handler before it.",
                   out, c$element, c$handed, if (c$handed == 1) " was" else "s were")
  }
  hint <- parse_hint(c)
  if (!is.null(hint)) out <- paste0(out, "\nHint: ", hint)
  out
}

# The library's text of a refusal, as printed: where it names a flag of
# the library's own, which no R user can set, it says why in R's words.
# The `message` field keeps the library's text.
library_nul <- "\\u0000 is not allowed without JSON_ALLOW_NUL"

shown_message <- function(c) {
  message <- c$message
  if (identical(c$code, "null_character") && is.character(message) && length(message) == 1L &&
      startsWith(message, library_nul)) {
    return(paste0("an R string cannot hold the character NUL (the escape \\u0000)",
                  substring(message, nchar(library_nul) + 1L)))
  }
  message
}

# What to do about the refusals whose text is the library's own (kept as it
# is in `message`) or that a user meets first.
parse_hint <- function(c) {
  message <- c$message
  if (!is.character(message) || length(message) != 1L) return(NULL)
  if (known(c$named_file)) return(named_file_hint(c))
  if (identical(c$code, "null_character") && startsWith(message, library_nul)) {
    return(paste("remove the escape from the text, or replace it before parsing:",
                 "gsub(\"\\\\u0000\", \"\", x, fixed = TRUE)."))
  }
  if (isTRUE(c$blank)) {
    return(paste("the line is empty or blank. In JSON Lines every line is one JSON text;",
                 "blank lines are not records: remove them from the file."))
  }
  if (identical(c$code, "invalid_syntax") && grepl("^'[]}]' expected near", message)) {
    return("a comma may be missing between two members or elements before this point.")
  }
  # A document that goes on past its value on a later line: JSON Lines.
  if (identical(c$code, "end_of_input_expected") && !known(c$record) && known(c$line) &&
      c$line > 1L && !startsWith(message, "end of file expected after the array")) {
    return(paste("the text holds more than one value, a line each: JSON Lines are read",
                 "with ndjson_read() or ndjson_parse()."))
  }
  if (identical(c$code, "not_an_object") && endsWith(message, "found an array")) {
    return(paste("rows that are arrays of values (CDISC Dataset-JSON's) are read when `columns`",
                 "names the columns, in order."))
  }
  if (identical(message, "input is NA") && known(c$index)) {
    return(paste("ndjson_parse(x, na = \"null\") reads a missing text as JSON null: NULL in a",
                 "list, a row of missing values in a data frame."))
  }
  if (identical(c$code, "integer_precision") && grepl("NA of integer64", message, fixed = TRUE)) {
    return("bigint = \"string\" keeps its exact digits.")
  }
  if (identical(c$code, "integer_precision") && grepl("outside the safe range", message, fixed = TRUE)) {
    return(paste("a double cannot hold every integer beyond 2^53: bigint = \"string\" reads",
                 "such integers as their exact digits, bigint = \"integer64\" as",
                 "bit64::integer64."))
  }
  NULL
}

# A text given where a file was meant: the readers of files, by name.
named_file_hint <- function(c) {
  path <- encodeString(c$named_file, quote = "\"")
  if (known(c$index)) {
    return(sprintf(paste("the text is read as JSON, and names a file: ndjson_read(%s) reads a",
                         "file of JSON Lines (ndjson_validate(file = %s) checks one)."),
                   path, path))
  }
  sprintf(paste("the text is read as JSON, and names a file: json_read(%s) reads the file",
                "(json_validate(file = %s) checks it, json_format(file = %s) reformats it)."),
          path, path, path)
}

# Evaluates expr, a read of json; a refusal of a text that is no JSON but
# names a file gains the field named_file. Nothing is guessed: the text is
# refused as it is.
naming_file <- function(expr, json) {
  withCallingHandlers(expr, kestle_parse_error = function(e) {
    path <- file_named(json)
    if (is.null(path)) return()
    e$named_file <- path
    stop(e)
  })
}

# A refusal is raised whatever the text: one that R cannot take for a path
# names no file.
file_named <- function(text) {
  if (!is.character(text) || length(text) != 1L || is.na(text) || Encoding(text) == "bytes" ||
      nchar(text, "bytes") > 4096L || grepl("\n", text, fixed = TRUE, useBytes = TRUE)) {
    return(NULL)
  }
  found <- tryCatch(suppressWarnings(file.exists(text) && !dir.exists(text)), error = function(e) FALSE)
  if (isTRUE(found)) text
}

# Whether the bytes of a refused line up to where the library stopped are
# JSON whitespace alone: a line empty or blank, not one cut short.
blank_line <- function(e, bytes) {
  identical(e$code, "premature_end_of_input") && all(bytes %in% as.raw(c(9L, 13L, 32L)))
}

# A parse error raised from R code, with the fields of the native ones.
stop_parse_error <- function(message, code, position = NA_integer_, ...) {
  extra <- list(...)
  extra <- extra[!vapply(extra, function(f) is.null(f) || identical(f, NA_character_), NA)]
  stop(structure(
    class = c("kestle_parse_error", "kestle_error", "error", "condition"),
    c(list(message = message, call = NULL, line = NA_integer_, column = NA_integer_,
           position = position, code = code, path = NA_character_), extra)
  ))
}

conditionMessage.kestle_encode_error <- function(c) {
  out <- paste0(where_prefix(c), c$message)
  if (known(c$path)) {
    out <- paste(out, if (nzchar(c$path)) paste("at", shown_pointer(c$path)) else "at the root")
  }
  hint <- encode_hint(c)
  if (!is.null(hint)) out <- paste0(out, "\nHint: ", hint)
  out
}

encode_hint <- function(c) {
  switch(c$message,
    "cannot encode a classed object in JSON" = class_hint(c$value_class),
    "cannot encode NA in JSON" =
      paste("JSON has no NA; decide what it means: drop the value, use NULL to write null, or",
            "write with na = \"null\" to write every NA as null."),
    "cannot encode NaN in JSON" = ,
    "cannot encode a non-finite number in JSON" =
      "JSON has no NaN or infinity: drop the value, use NULL to write null, or write it as text.",
    "cannot encode an infinite date in JSON" =
      paste("JSON has no infinity and ISO 8601 no infinite date: drop the value, or make it NA",
            "(na = \"null\" writes NA as null)."),
    "cannot encode a date outside the years 0000 to 9999 in ISO 8601" =
      paste("ISO 8601 writes a year in four digits; a year beyond them has no form that every",
            "reader agrees on: drop the value, or write it yourself, as text (format(x)) or as a",
            "number (as.numeric(x))."),
    "cannot encode a named atomic vector (use a named list for an object)" =
      "as.list(x) turns a named vector into a named list, which is written as an object.",
    "cannot encode a data frame with row names that are text" = paste(
      "row names are not data; keep them as a column:",
      "df <- cbind(row = rownames(df), df); rownames(df) <- NULL."),
    NULL
  )
}

# Each remedy gives the value that the class means, as plain data: no hint
# suggests unclass(), which for some classes (integer64, difftime, POSIXlt)
# would give their storage instead of their value.
class_hint <- function(cls) {
  shown <- if (length(cls)) sprintf("<%s>", paste(cls, collapse = "/")) else "a classed object"
  remedy <- if (any(cls %in% c("POSIXct", "POSIXlt"))) {
    paste("write it as text with format(x, \"%Y-%m-%dT%H:%M:%SZ\", tz = \"UTC\"), or write",
          "with dates = \"iso8601\" (POSIXct, in UTC).")
  } else if ("Date" %in% cls) {
    "write it as text with format(x) (\"2024-01-31\"), or write with dates = \"iso8601\"."
  } else if ("factor" %in% cls) {
    "as.character(x) gives its labels; factors = \"labels\" writes them."
  } else if ("data.frame" %in% cls) {
    paste("a data frame is written as an array of rows wherever it stands in a list, but not as",
          "one column of another data frame: give it a member of its own, or make the column a",
          "list of data frames.")
  } else {
    paste("its meaning lives in the class; convert it to plain vectors and lists with the",
          "class's own methods (as.character(), as.numeric(), format()).")
  }
  paste0(shown, ": ", remedy)
}
