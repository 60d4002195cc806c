// The account scenarios.
export async function aplicarCenarioConta() {}
