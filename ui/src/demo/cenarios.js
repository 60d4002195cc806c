// Named demonstration scenarios: a name in the page's `tela` parameter drives the main page into
// one precise situation right after start-up, so that every screen state can be shown and
// compared. The names fall into three families, each in a module of its own loaded only when a
// scenario of that family runs: "conta-" (account screens), "arq-" (file screens) and the rest
// (base screens). What the families share is in comum.js.
//
// Scenarios run only on the demonstration backends; afterwards the page is an ordinary
// demonstration (the window hooks stay).

const FASES = new Set(['registrando', 'conectando', 'reconectando', 'offline']);

// The account scenarios' own parameters, merged under those the address already has.
const LOGADO = { conta: 'logado' };
const PADROES_CONTA = {
  'conta-inicio': LOGADO,
  'conta-dispositivos': LOGADO,
  'conta-dispositivos-vazio': { ...LOGADO, dispositivos: 'vazio' },
  'conta-vincular': { ...LOGADO, este: 'livre' },
  'conta-vincular-ok': { ...LOGADO, este: 'livre' },
  'conta-vincular-409': { ...LOGADO, este: 'livre', vinculo: 'outra' },
  'conta-desvincular': LOGADO,
  'conta-conectar': LOGADO,
  'conta-agenda': LOGADO,
  'conta-agenda-sem-fotos': { ...LOGADO, fotosAgenda: 'sem' },
  'conta-agenda-vazia': { ...LOGADO, agenda: 'vazia' },
  'conta-agenda-carregando': { ...LOGADO, agenda: 'lenta' },
  'conta-agenda-erro': { ...LOGADO, agenda: 'erro' },
  'conta-agenda-busca': LOGADO,
  'conta-agenda-busca-vazia': LOGADO,
  'conta-agenda-adicionar': LOGADO,
  'conta-agenda-adicionar-erro': LOGADO,
  'conta-agenda-cheia': { ...LOGADO, agenda: 'cheia' },
  'conta-agenda-editar': LOGADO,
  'conta-agenda-excluir': LOGADO,
  'conta-agenda-excluir-foto': LOGADO,
  'conta-agenda-grupo-menu': LOGADO,
  'conta-agenda-grupo-recolhido': LOGADO,
  'conta-agenda-grupo-busca': LOGADO,
  'conta-agenda-grupo-renomear': LOGADO,
  'conta-agenda-grupo-desfazer': LOGADO,
  'conta-inicio-agenda': LOGADO,
  'conta-inicio-agenda-sem-fotos': { ...LOGADO, fotosAgenda: 'sem' },
  'conta-inicio-sugestoes': LOGADO,
  'conta-salvar-agenda': LOGADO,
  'conta-salvar-agenda-modal': LOGADO,
  'conta-historico': LOGADO,
  'conta-historico-vazio': { ...LOGADO, historico: 'vazio' },
  'conta-historico-filtro': LOGADO,
  'conta-historico-p3': LOGADO,
  'conta-minha': LOGADO,
  'conta-minha-2fa': { conta: 'logado2fa' },
  'conta-minha-senha': LOGADO,
  'conta-minha-senha-erro': LOGADO,
  'conta-sair-todas': LOGADO,
  'conta-perfil': LOGADO,
  'conta-perfil-foto': { ...LOGADO, foto: '1' },
  'conta-perfil-sem-nome': { ...LOGADO, nome: 'sem' },
  'conta-cabecalho-foto': { ...LOGADO, foto: '1' },
  'conta-botao-foto': { ...LOGADO, foto: '1' },
  'conta-perfil-recorte': LOGADO,
  'conta-perfil-enviada': { ...LOGADO, rapido: '1' },
  'conta-perfil-erro': LOGADO,
  'conta-2fa-senha': LOGADO,
  'conta-2fa-senha-erro': LOGADO,
  'conta-2fa-qr': LOGADO,
  'conta-2fa-codigos': LOGADO,
};

// The account backend's defaults for a scenario name (an empty object for any other name).
export function padroesConta(nome) {
  return { ...(PADROES_CONTA[nome] ?? {}) };
}

// The parameters a scenario runs with: the given ones, with the server phase, the update state,
// the settings' switches and the account defaults the name asks for. Present values win, except
// `servidor`, which every name sets.
export function parametrosDoCenario(nome, parametros) {
  const p = new URLSearchParams(parametros);
  const n = String(nome ?? '');
  if (FASES.has(n)) p.set('servidor', n);
  else if (n !== '') p.set('servidor', 'online');
  if (n.startsWith('atualizacao') && !p.has('atualizacao')) {
    const valor = { 'atualizacao-erro': 'erro', 'atualizacao-sessao': 'sessao', 'atualizacao-pronta': 'baixada', 'atualizacao-instalar': 'baixada' }[n];
    p.set('atualizacao', valor ?? '1');
  }
  if (n === 'config-acesso-ligado' && !p.has('naoAssistido')) p.set('naoAssistido', 'ligado');
  if (n === 'config-registro-vazio' && !p.has('registro')) p.set('registro', 'vazio');
  for (const [chave, valor] of Object.entries(padroesConta(n))) {
    if (!p.has(chave)) p.set(chave, valor);
  }
  return p;
}

// Drives the running main page into the scenario `nome`. Does nothing unless the root runs on
// the demonstration session backend.
export async function aplicarCenario(nome, raiz) {
  if (raiz?.backend?.tipo !== 'mock') return;
  const n = String(nome ?? '');
  if (n.startsWith('conta-')) {
    const { aplicarCenarioConta } = await import('./cenarios_conta.js');
    await aplicarCenarioConta(n, raiz);
  } else if (n.startsWith('arq-')) {
    const { aplicarCenarioArquivos } = await import('./cenarios_arquivos.js');
    await aplicarCenarioArquivos(n, raiz);
  } else {
    const { aplicarCenarioBase } = await import('./cenarios_base.js');
    await aplicarCenarioBase(n, raiz);
  }
}
