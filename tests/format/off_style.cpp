// Off the house style on purpose: the format check must refuse it.
int   spaced ( int*x ) { return *x ; }
