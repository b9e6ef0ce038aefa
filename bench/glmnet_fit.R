# Fits one glmnet path on the benchmark's data and times it inside R (data transfer excluded).
# args: kind(dense|sparse) design n p y_file lambda_file alpha thresh repeats out_file times_file
#       family(gaussian|binomial|poisson|cox|multinomial) offset_file(or -)
# y_file: the response (cox: the n times, then the n status values; multinomial: labels 0..K-1).
# Writes the path of the first fit as float64, one λ after another: (intercept, coefficients)
# per λ (multinomial: per λ, per class; cox: intercept 0), and a JSON with the first call's
# time and the timed repeats.
args <- commandArgs(trailingOnly = TRUE)
kind <- args[1]; design <- args[2]; n <- as.integer(args[3]); p <- as.integer(args[4])
family <- if (length(args) >= 12) args[12] else "gaussian"
yy <- readBin(args[5], "double", n = if (family == "cox") 2 * n else n)
lfile <- args[6]
lambda <- readBin(lfile, "double", n = file.info(lfile)$size / 8)
alpha <- as.numeric(args[7]); thresh <- as.numeric(args[8]); repeats <- as.integer(args[9])
out_file <- args[10]; times_file <- args[11]
offset <- NULL
if (length(args) >= 13 && args[13] != "-") offset <- readBin(args[13], "double", n = n)
suppressMessages(library(glmnet))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit_common.R"))
if (kind == "dense") {
  x <- readBin(design, "double", n = as.numeric(n) * p)
  dim(x) <- c(n, p)
} else {
  xx <- readBin(paste0(design, ".x.f64"), "double", n = file.info(paste0(design, ".x.f64"))$size / 8)
  xi <- readBin(paste0(design, ".i.i32"), "integer", n = length(xx))
  xp <- readBin(paste0(design, ".p.i32"), "integer", n = p + 1)
  x <- Matrix::sparseMatrix(i = xi, p = xp, x = xx, dims = c(n, p), index1 = FALSE)
}
y <- switch(family,
  cox = cbind(time = yy[1:n], status = yy[(n + 1):(2 * n)]),
  multinomial = factor(yy),
  yy)
base_rss <- rss_mb()
# keep the whole user-given path: no early stop on deviance ratio or its change
glmnet.control(fdev = 0, devmax = 1.0)
fit1 <- function() {
  a <- list(x, y, family = family, alpha = alpha, lambda = lambda, standardize = FALSE,
            thresh = thresh, maxit = 1e7)
  if (family != "cox") a$intercept <- TRUE
  if (!is.null(offset)) a$offset <- offset
  if (family == "multinomial") a$type.multinomial <- "grouped"
  do.call(glmnet, a)
}
save_path <- function(fit) {
  if (length(fit$lambda) != length(lambda)) stop("glmnet returned fewer lambdas than asked")
  if (family == "multinomial") {
    cfs <- lapply(coef(fit), as.matrix)  # K matrices (p + 1) x L
    out <- numeric(0)
    for (l in seq_along(lambda)) for (k in seq_along(cfs)) out <- c(out, cfs[[k]][, l])
    writeBin(out, out_file)
  } else {
    cf <- as.matrix(coef(fit))  # (p + 1) x L, intercept first (cox: p x L)
    if (family == "cox") cf <- rbind(0, cf)
    writeBin(as.vector(cf), out_file)  # column-major: one lambda after another
  }
}
invisible(time_fits(fit1, repeats, times_file, base_rss, save = save_path))
