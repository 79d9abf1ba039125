"""Shows quarvel at work."""

import quarvel


def main() -> None:
    print(f"quarvel {quarvel.__version__}: codecs {', '.join(quarvel.__all__[1:])}")


if __name__ == "__main__":
    main()
