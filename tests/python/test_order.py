import numpy as np
import pytest
import scipy.sparse as sp

import _sorvan_testkit as kit


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("d", [1, 5, 16, 33])
def test_row_shuffles_give_the_same_rows_in_canonical_order(dtype, d):
    rng = np.random.default_rng(d)
    X = rng.normal(size=(2000, d)).astype(dtype)
    X[100] = X[3]  # a complete tie
    perm = kit.canonical_permutation(X)
    assert perm.dtype == np.uint32
    assert np.array_equal(np.sort(perm), np.arange(len(X)))
    shuffle = rng.permutation(len(X))
    Y = X[shuffle]
    np.testing.assert_array_equal(Y[kit.canonical_permutation(Y)], X[perm])


def test_csr_from_scipy_matches_its_dense_form():
    rng = np.random.default_rng(7)
    X = sp.random(500, 12, density=0.3, format="csr", random_state=rng, dtype=np.float64)
    X.sort_indices()
    dense = X.toarray()
    p_sparse = kit.canonical_permutation_csr(X.data, X.indices.astype(np.int64), X.indptr.astype(np.int64), 12)
    p_dense = kit.canonical_permutation(dense)
    np.testing.assert_array_equal(dense[p_sparse], dense[p_dense])


@pytest.mark.parametrize("row", [[3, 3], [4, 2]])
def test_csr_rows_must_have_sorted_unique_columns(row):
    data = np.ones(4)
    indices = np.array([0, 1] + row, dtype=np.int64)
    indptr = np.array([0, 2, 2, 4], dtype=np.int64)
    with pytest.raises(ValueError) as info:
        kit.canonical_permutation_csr(data, indices, indptr, 5)
    assert str(info.value) == (
        "canonical_order needs CSR indices sorted and unique within each row; call                  "
        "X.sort_indices() (or pass X.sorted_indices()) before fitting"
    )
