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
  if (inherits(x, "AsIs")) return(rewrite_as_is(x, opts, in_table))
  if (opts$factors && is.factor(x)) x <- as.character(x)
  if (opts$dates && inherits(x, "Date")) x <- iso_text(x, iso_date(x), in_table)
  if (opts$dates && inherits(x, "POSIXct")) x <- iso_text(x, iso_datetime(x), in_table)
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
  if (opts$na && !in_table && length(x) > 0L) {
    missing <- if (is_plain_integer64(x)) integer64_na(x)
               else if (is.atomic(x) && is.null(attributes(x))) is.na(x) & !is.nan(x)
    if (any(missing)) {
      if (length(x) == 1L) return(NULL)
      x <- if (is.object(x)) integer64_list(x) else as.list(x)
      x[missing] <- list(NULL)
    }
  }
  x
}

# I(x): judged as x, but an atomic vector stays an array whatever its
# length (the writers' walk writes an AsIs atomic vector as one). A column
# is judged as its values are: I() there only keeps a list a list column.
rewrite_as_is <- function(x, opts, in_table) {
  class(x) <- setdiff(oldClass(x), "AsIs")
  out <- rewrite(x, opts, in_table)
  if (in_table) return(out)
  # A lone NA made null is still an element of the array, and so is a lone
  # date refused, which is named by its place in it.
  if (is.null(out)) return(list(NULL))
  if (inherits(out, c("kestle_infinite_date", "kestle_date_out_of_range"))) return(list(out))
  if ((is.atomic(out) && is.null(attributes(out))) || is_plain_integer64(out)) {
    class(out) <- c("AsIs", oldClass(out))
  }
  out
}

# bit64's integer64 as the writers take it: the class its only attribute.
is_plain_integer64 <- function(x) {
  is.double(x) && identical(attributes(x), list(class = "integer64"))
}

# bit64 keeps NA as the smallest 64-bit integer, whose bits read as the
# double -0: told without bit64 loaded.
integer64_na <- function(x) {
  v <- unclass(x)
  !is.na(v) & v == 0 & 1 / v < 0
}

# An integer64 vector as a list of integer64 scalars.
integer64_list <- function(x) lapply(unclass(x), `class<-`, "integer64")

# Dates with no ISO 8601 text of four-digit years are refused where they
# stand: each is left as a value of a class that the walk refuses with its
# place, and the writer names the fault (see date_refusals()). In a table,
# the column becomes a list, its NA cells null as a column's are.
iso_text <- function(x, text, in_table) {
  bad <- !is.na(x) & is.na(text)
  if (!any(bad)) return(text)
  days <- if (inherits(x, "Date")) as.double(unclass(x)) else as.double(unclass(x)) / 86400
  kind <- ifelse(is.infinite(days), "kestle_infinite_date", "kestle_date_out_of_range")
  if (length(x) == 1L && !in_table) return(structure(0, class = kind))
  out <- as.list(text)
  if (in_table) out[is.na(x)] <- list(NULL)
  out[bad] <- lapply(kind[bad], function(k) structure(0, class = k))
  out
}

# The refusals of iso_text() in the writer's words, with the place and the
# record the walk and the writer found.
date_refusals <- function(expr, opts) {
  if (!opts$dates) return(expr)
  withCallingHandlers(expr, kestle_encode_error = function(e) {
    kind <- e$value_class
    if (!is.character(kind) || length(kind) != 1L) return()
    if (kind == "kestle_infinite_date") {
      e$message <- "cannot encode an infinite date in JSON"
    } else if (kind == "kestle_date_out_of_range") {
      e$message <- "cannot encode a date outside the years 0000 to 9999 in ISO 8601"
    } else {
      return()
    }
    e["value_class"] <- list(NULL)
    stop(e)
  })
}

# ISO 8601's four-digit years: NA where a date has none (NA, infinite, or
# a year outside 0000-9999).
year_range <- c(-719528, 2932896) # 0000-01-01 and 9999-12-31, in days
# 1000-01-01: from here on R's own format() writes four digits, and faster.
year_1000 <- -354285

iso_date <- function(x) {
  days <- floor(as.double(unclass(x)))
  ok <- !is.na(days) & days >= year_range[[1L]] & days <= year_range[[2L]]
  out <- rep(NA_character_, length(x))
  four <- ok & days >= year_1000
  if (any(four)) out[four] <- format(.Date(days[four]), "%Y-%m-%d")
  early <- ok & !four
  if (any(early)) {
    lt <- as.POSIXlt(.Date(days[early]), tz = "UTC")
    out[early] <- sprintf("%04d-%02d-%02d", lt$year + 1900L, lt$mon + 1L, lt$mday)
  }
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
  ok <- !is.na(whole) & whole >= year_range[[1L]] * 86400 & whole < (year_range[[2L]] + 1) * 86400
  four <- ok & whole >= year_1000 * 86400
  if (all(four | is.na(whole))) {
    base <- format(.POSIXct(whole, tz = "UTC"), "%Y-%m-%dT%H:%M:%S", tz = "UTC")
  } else {
    base <- rep(NA_character_, length(x))
    base[four] <- format(.POSIXct(whole[four], tz = "UTC"), "%Y-%m-%dT%H:%M:%S", tz = "UTC")
    early <- ok & !four
    lt <- as.POSIXlt(.POSIXct(whole[early], tz = "UTC"), tz = "UTC")
    base[early] <- sprintf("%04d-%02d-%02dT%02d:%02d:%02d", lt$year + 1900L, lt$mon + 1L, lt$mday,
                           lt$hour, lt$min, as.integer(lt$sec))
  }
  fraction <- ifelse(!is.na(micros) & micros > 0,
                     paste0(".", sub("0+$", "", formatC(micros, width = 6, flag = "0", format = "d"))),
                     "")
  out <- paste0(base, fraction, "Z")
  out[!ok] <- NA_character_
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
