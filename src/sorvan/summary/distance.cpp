// Compiled instances of the CF distances: every feature kind in both precisions.

#include "distance.hpp"

namespace sorvan {

template float between<Spherical<float>>(RouteKind, const Spherical<float>&, const Spherical<float>&);
template float point<Spherical<float>>(RouteKind, const Spherical<float>&, std::span<const float>);
template float between<Spherical<float>>(const AbsorbKind<float>&, const Spherical<float>&, const Spherical<float>&);
template float point<Spherical<float>>(const AbsorbKind<float>&, const Spherical<float>&, std::span<const float>);
template float SubspaceChi2<float>::point<Spherical<float>>(const Spherical<float>&, std::span<const float>) const;
template double between<Spherical<double>>(RouteKind, const Spherical<double>&, const Spherical<double>&);
template double point<Spherical<double>>(RouteKind, const Spherical<double>&, std::span<const double>);
template double between<Spherical<double>>(const AbsorbKind<double>&, const Spherical<double>&, const Spherical<double>&);
template double point<Spherical<double>>(const AbsorbKind<double>&, const Spherical<double>&, std::span<const double>);
template double SubspaceChi2<double>::point<Spherical<double>>(const Spherical<double>&, std::span<const double>) const;
template float between<Diagonal<float>>(RouteKind, const Diagonal<float>&, const Diagonal<float>&);
template float point<Diagonal<float>>(RouteKind, const Diagonal<float>&, std::span<const float>);
template float between<Diagonal<float>>(const AbsorbKind<float>&, const Diagonal<float>&, const Diagonal<float>&);
template float point<Diagonal<float>>(const AbsorbKind<float>&, const Diagonal<float>&, std::span<const float>);
template float SubspaceChi2<float>::point<Diagonal<float>>(const Diagonal<float>&, std::span<const float>) const;
template double between<Diagonal<double>>(RouteKind, const Diagonal<double>&, const Diagonal<double>&);
template double point<Diagonal<double>>(RouteKind, const Diagonal<double>&, std::span<const double>);
template double between<Diagonal<double>>(const AbsorbKind<double>&, const Diagonal<double>&, const Diagonal<double>&);
template double point<Diagonal<double>>(const AbsorbKind<double>&, const Diagonal<double>&, std::span<const double>);
template double SubspaceChi2<double>::point<Diagonal<double>>(const Diagonal<double>&, std::span<const double>) const;
template float between<Full<float>>(RouteKind, const Full<float>&, const Full<float>&);
template float point<Full<float>>(RouteKind, const Full<float>&, std::span<const float>);
template float between<Full<float>>(const AbsorbKind<float>&, const Full<float>&, const Full<float>&);
template float point<Full<float>>(const AbsorbKind<float>&, const Full<float>&, std::span<const float>);
template float SubspaceChi2<float>::point<Full<float>>(const Full<float>&, std::span<const float>) const;
template double between<Full<double>>(RouteKind, const Full<double>&, const Full<double>&);
template double point<Full<double>>(RouteKind, const Full<double>&, std::span<const double>);
template double between<Full<double>>(const AbsorbKind<double>&, const Full<double>&, const Full<double>&);
template double point<Full<double>>(const AbsorbKind<double>&, const Full<double>&, std::span<const double>);
template double SubspaceChi2<double>::point<Full<double>>(const Full<double>&, std::span<const double>) const;
template float between<FdSketch<float>>(RouteKind, const FdSketch<float>&, const FdSketch<float>&);
template float point<FdSketch<float>>(RouteKind, const FdSketch<float>&, std::span<const float>);
template float between<FdSketch<float>>(const AbsorbKind<float>&, const FdSketch<float>&, const FdSketch<float>&);
template float point<FdSketch<float>>(const AbsorbKind<float>&, const FdSketch<float>&, std::span<const float>);
template float SubspaceChi2<float>::point<FdSketch<float>>(const FdSketch<float>&, std::span<const float>) const;
template double between<FdSketch<double>>(RouteKind, const FdSketch<double>&, const FdSketch<double>&);
template double point<FdSketch<double>>(RouteKind, const FdSketch<double>&, std::span<const double>);
template double between<FdSketch<double>>(const AbsorbKind<double>&, const FdSketch<double>&, const FdSketch<double>&);
template double point<FdSketch<double>>(const AbsorbKind<double>&, const FdSketch<double>&, std::span<const double>);
template double SubspaceChi2<double>::point<FdSketch<double>>(const FdSketch<double>&, std::span<const double>) const;
template double between<Spherical<double>>(CentroidEuclidean, const Spherical<double>&, const Spherical<double>&);
template double point<Spherical<double>>(CentroidEuclidean, const Spherical<double>&, std::span<const double>);

}  // namespace sorvan
