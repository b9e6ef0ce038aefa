# Fits one glmnet lasso path of a generalized linear model on the data files of glm_compare.py
# and times it inside R (data transfer excluded).
# args: family x_file n p y_file lambda_file thresh repeats out_file times_file
#   family: binomial | poisson | cox | multinomial (grouped); x_file: dense n x p float64, or csc:PREFIX for
#   PREFIX.x.f64 / .i.i32 / .p.i32; y_file: labels, counts then offsets, or times then events.
# Writes the path of the first fit as L x (p + 1) float64 rows (intercept, coefficients; 0 as
# the intercept for cox; multinomial: (p + 1) K per row, entry j K + k, the intercepts last) and a JSON with the first call's time and the timed repeats.
args <- commandArgs(trailingOnly = TRUE)
family <- args[1]; xf <- args[2]; n <- as.integer(args[3]); p <- as.integer(args[4])
yf <- args[5]; lf <- args[6]; thresh <- as.numeric(args[7]); repeats <- as.integer(args[8])
out_file <- args[9]; times_file <- args[10]
suppressMessages(library(glmnet))
if (startsWith(xf, "csc:")) {
  pre <- substring(xf, 5)
  xx <- readBin(paste0(pre, ".x.f64"), "double", n = file.info(paste0(pre, ".x.f64"))$size / 8)
  xi <- readBin(paste0(pre, ".i.i32"), "integer", n = length(xx))
  xp <- readBin(paste0(pre, ".p.i32"), "integer", n = p + 1)
  x <- Matrix::sparseMatrix(i = xi, p = xp, x = xx, dims = c(n, p), index1 = FALSE)
} else {
  x <- readBin(xf, "double", n = as.numeric(n) * p)
  dim(x) <- c(n, p)
}
lambda <- readBin(lf, "double", n = file.info(lf)$size / 8)
offset <- NULL
if (family == "binomial" || family == "multinomial") {
  y <- readBin(yf, "double", n = n)
  if (family == "multinomial") y <- factor(y)
} else {
  v <- readBin(yf, "double", n = 2 * n)
  if (family == "poisson") {
    y <- v[1:n]; offset <- v[(n + 1):(2 * n)]
  } else {
    y <- survival::Surv(v[1:n], v[(n + 1):(2 * n)])
  }
}
# keep the whole user-given path: no early stop on deviance ratio or its change
glmnet.control(fdev = 0, devmax = 1.0)
fit1 <- function() glmnet(x, y, family = family, offset = offset, lambda = lambda,
                          standardize = FALSE, intercept = family != "cox", thresh = thresh,
                          maxit = 1e7, type.multinomial = "grouped")
t0 <- proc.time()
fit <- fit1()
d <- proc.time() - t0
first <- d[["elapsed"]]
first_cpu <- d[["user.self"]] + d[["sys.self"]]
if (length(fit$lambda) != length(lambda)) stop("glmnet returned fewer lambdas than asked")
if (family == "multinomial") {
  cl <- lapply(coef(fit), as.matrix)  # K matrices (p + 1) x L, intercept first
  K <- length(cl)
  out <- numeric(0)
  for (l in seq_along(lambda)) {
    B <- sapply(cl, function(m) m[, l])  # (p + 1) x K
    out <- c(out, as.vector(t(rbind(B[-1, , drop = FALSE], B[1, ]))))
  }
  writeBin(out, out_file)
} else {
  cf <- as.matrix(coef(fit))
  if (family == "cox") cf <- rbind(0, cf)
  writeBin(as.vector(cf), out_file)  # column-major (p + 1) x L: one lambda after another
}
times <- numeric(0)
if (repeats > 0) for (k in seq_len(repeats)) {
  t0 <- proc.time()[["elapsed"]]
  invisible(fit1())
  times <- c(times, proc.time()[["elapsed"]] - t0)
}
cat(sprintf('{"first": %.6f, "first_cpu": %.6f, "times": [%s]}', first, first_cpu, paste(sprintf("%.6f", times), collapse = ", ")),
    file = times_file)
