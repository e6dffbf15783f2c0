"""A first look at sorvan_cluster: what the native module offers."""

import sorvan_cluster

print(sorvan_cluster.__doc__)
print("available:", ", ".join(n for n in sorvan_cluster.__all__ if n != "__doc__") or "(nothing yet)")
