// The demonstration update backend: the update notice and dialog's flow played inside the page,
// with the scenario in the address parameter `atualizacao` and every delay shortened tenfold with
// `rapido`.

const NOTAS = [
  '• Transferência de arquivos mais rápida em redes lentas.',
  '• Aviso ao receber programas e scripts.',
  '• Correções de estabilidade na reconexão.',
].join('\n');
const TOTAL = 39845888;

export class AtualizacaoMock {
  constructor(parametros = new URLSearchParams(location.search)) {
    this.tipo = 'mock';
    this.cenario = parametros.get('atualizacao') || '';
    this.fator = parametros.get('rapido') ? 0.1 : 1;
    // `semTotal=1`: the download reports no size, as a program answer without a length does.
    this.semTotal = parametros.get('semTotal') === '1';
  }

  esperar(ms) {
    return new Promise((r) => setTimeout(r, ms * this.fator));
  }

  registro() {
    return { versao: '0.2.0', versaoAtual: '0.2.11', notas: NOTAS, baixada: this.cenario === 'baixada' };
  }

  observar(f) {
    if (!this.cenario || this.cenario.startsWith('falhou')) return () => {};
    const id = setTimeout(() => f(this.registro()), 300 * this.fator);
    return () => clearTimeout(id);
  }

  // Scenario "falhou": the install of the record's version did not start; a check offers it again.
  // "falhou-sem-restaurar": neither could the version in use before be put back.
  async falha() {
    await this.esperar(100);
    if (!this.cenario.startsWith('falhou')) return null;
    return { versao: this.registro().versao, versaoAtual: '0.2.11', restaurada: this.cenario === 'falhou' };
  }

  async verificar() {
    await this.esperar(400);
    return this.cenario ? this.registro() : null;
  }

  async baixar(aoProgresso) {
    if (this.cenario === 'sessao') {
      await this.esperar(400);
      throw { codigo: 'sessao_em_andamento' };
    }
    let baixado = 0;
    for (let i = 1; i <= 12; i++) {
      await this.esperar(300);
      baixado = Math.min(TOTAL, Math.round((TOTAL * i) / 12));
      aoProgresso({ baixado, total: this.semTotal ? null : TOTAL });
      if (this.cenario === 'erro' && baixado > TOTAL / 2) throw { codigo: 'interno' };
    }
  }

  async instalar() {
    await this.esperar(400);
    if (this.cenario === 'sessao') throw { codigo: 'sessao_em_andamento' };
    if (this.cenario === 'erro-instalar') throw { codigo: 'interno' };
  }
}
