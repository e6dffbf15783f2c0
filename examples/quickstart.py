"""A first look at sorvan_cluster: cluster the handwritten digits and a large synthetic set with fit_predict.

Prints timings, cluster sizes and agreement with the known classes, and saves a picture of both clusterings
(examples/quickstart.png).
"""

import pathlib
import time

import numpy as np
from sklearn.datasets import load_digits, make_blobs
from sklearn.decomposition import PCA
from sklearn.metrics import adjusted_rand_score

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import sorvan_cluster  # noqa: E402
from sorvan_cluster._core import fit_predict  # noqa: E402

OUT = pathlib.Path(__file__).with_name("quickstart.png")


def report(title, x, truth, **kwargs):
    start = time.perf_counter()
    labels = fit_predict(x, **kwargs)
    seconds = time.perf_counter() - start
    sizes = np.bincount(labels[labels >= 0])
    print(f"{title}: {x.shape[0]} rows x {x.shape[1]} columns, {seconds:.3f} s")
    print(f"  cluster sizes: {sizes.tolist()}")
    print(f"  adjusted Rand index against the known classes: {adjusted_rand_score(truth, labels):.3f}")
    return labels


def main():
    print(sorvan_cluster.__doc__)

    digits = load_digits()
    x_digits = digits.data.astype(np.float64)
    digit_labels = report("digits", x_digits, digits.target, method="gmm", n_clusters=10, feature="diagonal")

    x_big, truth_big = make_blobs(n_samples=500_000, n_features=8, centers=6, cluster_std=1.5, random_state=0)
    big_labels = report("blobs", x_big.astype(np.float32), truth_big, method="kmeans", n_clusters=6)

    fig, axes = plt.subplots(1, 2, figsize=(11, 5))
    flat = PCA(n_components=2, random_state=0).fit_transform(x_digits)
    axes[0].scatter(flat[:, 0], flat[:, 1], c=digit_labels, s=6, cmap="tab10")
    axes[0].set_title("digits (8x8 images), method='gmm': PCA view")
    shown = np.random.default_rng(0).choice(len(x_big), size=20_000, replace=False)
    flat_big = PCA(n_components=2, random_state=0).fit_transform(x_big[shown])
    axes[1].scatter(flat_big[:, 0], flat_big[:, 1], c=big_labels[shown], s=2, cmap="tab10")
    axes[1].set_title("500,000 blobs in 8-D, method='kmeans' (20,000 shown)")
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(OUT, dpi=110)
    print(f"picture saved to {OUT}")


if __name__ == "__main__":
    main()
