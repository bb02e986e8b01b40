// Compiled by the layer checks with one header forced in front (-include).
