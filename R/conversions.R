# What a writer is told to make of values JSON has no word for: NA, dates
# and factors are refused unless the caller says what they mean. Each
# opt-in rewrites only its own kind of value, as plain data, before the
# value is encoded; every other refusal stays as it is.

write_options <- function(na, dates, factors) {
  na <- match.arg(na, c("refuse", "null"))
  dates <- match.arg(dates, c("refuse", "iso8601"))
  factors <- match.arg(factors, c("refuse", "labels"))
  list(na = na == "null", dates = dates == "iso8601", factors = factors == "labels")
}

# x with the opted-in values rewritten (x itself when nothing is opted in).
explicit <- function(x, opts) {
  if (!opts$na && !opts$dates && !opts$factors) return(x)
  rewrite(x, opts, in_table = FALSE)
}

rewrite <- function(x, opts, in_table) {
  if (opts$factors && is.factor(x)) x <- as.character(x)
  if (opts$dates && inherits(x, "Date")) x <- iso_date(x)
  if (opts$dates && inherits(x, "POSIXct")) x <- iso_datetime(x)
  if (is.data.frame(x)) {
    # A data frame's NA is written as null already; its list columns hold
    # values of their own.
    x[] <- lapply(x, rewrite, opts = opts, in_table = TRUE)
    return(x)
  }
  if (is.list(x) && !is.object(x)) {
    x[] <- lapply(x, rewrite, opts = opts, in_table = FALSE)
    return(x)
  }
  # Only a plain vector: one with names or a class keeps its refusal.
  if (opts$na && !in_table && is.atomic(x) && is.null(attributes(x)) && length(x) > 0L) {
    missing <- is.na(x) & !is.nan(x)
    if (any(missing)) {
      if (length(x) == 1L) return(NULL)
      x <- as.list(x)
      x[missing] <- list(NULL)
    }
  }
  x
}

iso_date <- function(x) {
  out <- format(x, "%Y-%m-%d")
  out[is.na(x)] <- NA_character_
  out
}

# In UTC, with the fraction of a second where there is one (to the
# microsecond, as POSIXct holds it), trailing zeros left out.
iso_datetime <- function(x) {
  seconds <- as.double(unclass(x))
  whole <- floor(seconds)
  micros <- round((seconds - whole) * 1e6)
  carry <- !is.na(micros) & micros == 1e6
  whole[carry] <- whole[carry] + 1
  micros[carry] <- 0
  base <- format(.POSIXct(whole, tz = "UTC"), "%Y-%m-%dT%H:%M:%S", tz = "UTC")
  fraction <- ifelse(!is.na(micros) & micros > 0,
                     paste0(".", sub("0+$", "", formatC(micros, width = 6, flag = "0", format = "d"))),
                     "")
  out <- paste0(base, fraction, "Z")
  out[is.na(seconds)] <- NA_character_
  out
}

# Rows as objects (the default) or as arrays of their values in column
# order, as CDISC Dataset-JSON writes them; only a data frame has rows.
rows_as_arrays <- function(rows, x) {
  rows <- match.arg(rows, c("objects", "arrays"))
  if (rows == "arrays" && !is.data.frame(x)) {
    stop("`rows = \"arrays\"` writes the rows of a data frame; `x` is not one", call. = FALSE)
  }
  rows == "arrays"
}
