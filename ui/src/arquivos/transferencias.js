// File activity in the UI: the session's transfers (`TransferStore`, drawn by `TransferTable` in
// `TransfersDialog` or in the file manager), the notices shown when transfers are asked for, and
// the file log of this computer (`FileLogView`, `FileLogDialog`).
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { Toast } from '../kit/toast.js';
import { formatarBytes, formatarDuracao, nomeSeguro, t } from '../textos.js';
import { backendPronto } from '../backend/fabrica.js';

const ATIVOS = new Set(['aguardando', 'transferindo', 'retomando', 'pausado', 'verificando']);
const AMOSTRA_MS = 200;
const TAGS = {
  aguardando: ['tag-gray', 'relogio'],
  transferindo: ['tag-navy', 'carregando'],
  retomando: ['tag-navy', 'atualizar'],
  pausado: ['tag-amber', 'pausa'],
  verificando: ['tag-navy', 'escudo'],
  concluida: ['tag-green', 'check'],
  falhou: ['tag-red', 'atencao'],
  cancelada: ['tag-gray', 'proibido'],
};
const MOTIVOS = new Set(['not_allowed', 'not_found', 'access_denied', 'not_a_file', 'too_large', 'invalid_offer',
  'duplicate_transfer_id', 'bad_destination', 'no_space', 'too_many_transfers', 'io_error', 'checksum_mismatch', 'connection_lost']);
const RESULTADOS = {
  concluido: ['tag-green', 'check'],
  falhou: ['tag-red', 'atencao'],
  cancelado: ['tag-gray', 'proibido'],
  recusado: ['tag-amber', 'cadeado'],
};

export const ativo = (estado) => ATIVOS.has(estado);

// A transfer is named by its session and its id: ids are only unique within one session, and the
// program also reports records of earlier sessions and of this computer's host side.
export const chaveTransferencia = (r) => `${r.sessionId}:${r.id}`;

export function resumoAtivas(n) {
  if (n <= 0) return '';
  return n === 1 ? t('transf.ativas1') : t('transf.ativasN', { n });
}

export function textoMotivo(motivo) {
  return t(`transf.motivo.${MOTIVOS.has(motivo) ? motivo : 'unknown'}`);
}

export class TransferStore {
  constructor(backend, agora = () => performance.now()) {
    this.backend = backend;
    this.agora = agora;
    this.itens = new Map();
    this.ouvintes = new Set();
    this.desfazer = backend.on('transferencia', (r) => this.aplicar(r));
    backend.listarTransferencias().then((lista) => {
      for (const r of lista ?? []) if (!this.itens.has(chaveTransferencia(r))) this.aplicar(r);
    }, () => {});
  }

  aplicar(r) {
    if (!this.desfazer) return;
    const T = this.agora();
    const chave = chaveTransferencia(r);
    const antes = this.itens.get(chave);
    let velocidade = antes?.velocidade ?? null;
    let amostra = antes?.amostra ?? null;
    if (r.estado === 'transferindo' || r.estado === 'retomando') {
      if (!amostra) {
        amostra = { bytes: r.transferido, em: T };
      } else if (T - amostra.em >= AMOSTRA_MS) {
        const medida = ((r.transferido - amostra.bytes) * 1000) / (T - amostra.em);
        velocidade = velocidade === null ? medida : 0.7 * velocidade + 0.3 * medida;
        amostra = { bytes: r.transferido, em: T };
      }
    } else {
      velocidade = null;
      amostra = null;
    }
    this.itens.set(chave, { t: r, velocidade, amostra });
    for (const f of [...this.ouvintes]) f();
  }

  lista() {
    return [...this.itens.values()].sort((a, b) => b.t.criadaEm - a.t.criadaEm || b.t.id - a.t.id);
  }

  ativas() {
    let n = 0;
    for (const i of this.itens.values()) if (ATIVOS.has(i.t.estado)) n++;
    return n;
  }

  get vazio() {
    return this.itens.size === 0;
  }

  inscrever(f) {
    this.ouvintes.add(f);
    return () => this.ouvintes.delete(f);
  }

  destruir() {
    this.desfazer?.();
    this.desfazer = null;
    this.ouvintes.clear();
    this.itens.clear();
  }
}

let compartilhado = null;

// The page's store, made on first use; destroyed by the session's file controls.
export function lojaTransferencias(backend = backendPronto('arquivos')) {
  if (!compartilhado || !compartilhado.desfazer) compartilhado = new TransferStore(backend);
  return compartilhado;
}

export function destruirLoja() {
  compartilhado?.destruir();
  compartilhado = null;
}

function etiqueta(classes, nomeIcone, texto, girando = false) {
  return h('span', { class: ['tag', classes] }, icone(nomeIcone, { tamanho: 14, girando }), texto);
}

export class TransferTable {
  constructor(loja, { compacta = false } = {}) {
    this.loja = loja;
    this.linhas = new Map();
    this.corpo = h('tbody');
    this.tabela = h('table', { class: 'tabela tabela-transf', 'aria-label': t('transf.lista') },
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col' }, t('arquivos.col.nome')),
        h('th', { scope: 'col' }, t('transf.col.progresso')),
        h('th', { scope: 'col' }, t('transf.col.estado')),
        h('th', { scope: 'col' }, h('span', { class: 'visualmente-oculto' }, t('transf.col.acoes'))))),
      this.corpo);
    this.vazio = h('div', { class: 'estado-vazio transf-vazio' },
      h('span', { class: 'estado-vazio-icone' }, icone('transferencias', { tamanho: 24 })),
      h('p', { class: 'estado-vazio-titulo' }, t('transf.vazio.titulo')),
      h('p', {}, t('transf.vazio.texto')));
    this.el = h('div', { class: ['transf', compacta && 'transf-compacta'], tabindex: '-1' }, this.tabela, this.vazio);
    this.desfazer = loja.inscrever(() => this.desenhar());
    this.desenhar();
  }

  desenhar() {
    const lista = this.loja.lista();
    this.tabela.hidden = lista.length === 0;
    this.vazio.hidden = lista.length > 0;
    const vistos = new Set();
    let anterior = null;
    for (const item of lista) {
      const chave = chaveTransferencia(item.t);
      vistos.add(chave);
      let linha = this.linhas.get(chave);
      if (!linha) {
        linha = this.novaLinha(item.t);
        this.linhas.set(chave, linha);
      }
      this.atualizarLinha(linha, item);
      const lugar = anterior ? anterior.el.nextSibling : this.corpo.firstChild;
      if (lugar !== linha.el) this.corpo.insertBefore(linha.el, lugar);
      anterior = linha;
    }
    for (const [chave, linha] of this.linhas) {
      if (!vistos.has(chave)) {
        linha.el.remove();
        this.linhas.delete(chave);
      }
    }
  }

  novaLinha(r) {
    const l = {};
    const envio = r.direcao === 'envio';
    l.nome = h('span', { class: 'transf-nome' });
    l.destino = h('span', { class: 'transf-destino' });
    l.perigo = h('span', { class: 'transf-perigo', hidden: true }, icone('atencao', { tamanho: 14 }), t('transf.perigoso'));
    l.barra = h('span', { class: 'progresso-barra' });
    l.progresso = h('span', { class: 'progresso', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, l.barra);
    l.pct = h('span', { class: 'transf-pct' });
    l.detalhe = h('span', { class: 'transf-detalhe' });
    l.estadoCel = h('td', { class: 'transf-estado' });
    l.acaoCel = h('td', { class: 'transf-acao' });
    l.el = h('tr', { 'data-id': r.id, 'data-sessao': r.sessionId },
      h('td', { class: 'transf-arquivo' },
        h('span', { class: 'transf-dir', title: t(envio ? 'transf.dir.envio' : 'transf.dir.recebimento') },
          icone(envio ? 'setaCima' : 'setaBaixo', { tamanho: 14 })),
        h('span', { class: 'transf-textos' }, l.nome, l.destino, l.perigo)),
      h('td', { class: 'transf-progresso' }, h('span', { class: 'transf-linha-progresso' }, l.progresso, l.pct), l.detalhe),
      l.estadoCel, l.acaoCel);
    return l;
  }

  atualizarLinha(l, { t: r, velocidade }) {
    // A downloaded file's name is the name the other computer listed: shown cleaned.
    const nome = nomeSeguro(r.nome) || '\ufffd';
    l.nome.textContent = nome;
    l.nome.title = nome;
    l.destino.textContent = r.pasta ? t('arquivos.para', { pasta: r.pasta }) : r.direcao === 'envio' ? t('transf.destinoPadrao') : '';
    l.perigo.hidden = !(r.direcao === 'recebimento' && r.perigoso);
    const fracao = r.tamanho > 0 ? Math.min(1, r.transferido / r.tamanho) : r.estado === 'concluida' ? 1 : 0;
    const pct = Math.floor(fracao * 100);
    l.barra.style.width = `${pct}%`;
    l.progresso.setAttribute('aria-valuenow', String(pct));
    l.progresso.setAttribute('aria-label', t('transf.progressoRotulo', { nome }));
    l.pct.textContent = `${pct}%`;
    l.detalhe.classList.toggle('erro', r.estado === 'falhou');
    l.detalhe.textContent = this.detalhe(r, velocidade);
    if (l.estado !== r.estado) {
      l.estado = r.estado;
      const [classe, nomeIcone] = TAGS[r.estado] ?? TAGS.falhou;
      substituir(l.estadoCel, etiqueta(classe, nomeIcone, t(`transf.estado.${TAGS[r.estado] ? r.estado : 'falhou'}`), r.estado === 'transferindo'));
    }
    const acao = ATIVOS.has(r.estado) ? 'cancelar' : r.estado === 'concluida' && r.direcao === 'recebimento' ? 'abrir' : null;
    if (l.acao !== acao) {
      const tinhaFoco = l.acaoCel.contains(document.activeElement);
      l.acao = acao;
      let b = null;
      if (acao === 'cancelar') {
        b = h('button', { type: 'button', class: 'btn btn-outline btn-sm', 'aria-label': t('transf.cancelarRotulo', { nome }) },
          icone('x'), h('span', { class: 'rotulo-botao' }, t('transf.cancelar')));
        b.addEventListener('click', () => {
          b.disabled = true;
          this.loja.backend.cancelar(r.id, r.sessionId).catch(() => { b.disabled = false; });
        });
      } else if (acao === 'abrir') {
        b = h('button', { type: 'button', class: 'btn btn-outline btn-sm', 'aria-label': t('transf.abrirPastaRotulo', { nome }) },
          icone('pastaAberta'), h('span', { class: 'rotulo-botao' }, t('transf.abrirPasta')));
        b.addEventListener('click', () => {
          const atual = this.loja.itens.get(chaveTransferencia(r))?.t ?? r;
          if (atual.perigoso) Toast('aviso', t('transf.perigoso'), nomeSeguro(atual.nome), 10000);
          this.loja.backend.abrirPasta(r.id, r.sessionId).catch(() => {});
        });
      }
      substituir(l.acaoCel, b);
      if (tinhaFoco) (b ?? this.el).focus();
    }
  }

  detalhe(r, velocidade) {
    switch (r.estado) {
      case 'transferindo':
      case 'retomando': {
        const partes = [t('transf.progresso', { feito: formatarBytes(r.transferido), total: formatarBytes(r.tamanho) })];
        if (velocidade > 0) {
          partes.push(t('transf.velocidade', { v: formatarBytes(velocidade) }));
          const s = Math.max(1, Math.ceil((r.tamanho - r.transferido) / velocidade));
          partes.push(t('transf.restante', { t: formatarDuracao(s) }));
        }
        return partes.join(' · ');
      }
      case 'aguardando': return t('transf.aguardando.texto');
      case 'pausado': return t('transf.pausado.texto');
      case 'verificando': return t('transf.verificando.texto');
      case 'concluida': return formatarBytes(r.tamanho);
      case 'cancelada': return t(r.canceladaPor === 'remoto' ? 'transf.canceladaRemoto' : 'transf.canceladaLocal');
      default: return textoMotivo(r.motivo);
    }
  }

  destruir() {
    this.desfazer();
    this.el.remove();
  }
}

export class TransfersDialog {
  constructor(loja, parceiro, aoFechar) {
    this.loja = loja;
    this.aoFechar = aoFechar ?? (() => {});
    this.modal = new ModalDialog({
      titulo: t('transf.titulo'), eyebrow: t('transf.eyebrow', { parceiro }), icone: 'enviar', classe: 'modal-transf',
      fecharRotulo: t('transf.fechar'), aoEsc: () => this.fechar(),
    });
    this.tabela = null;
    this.resumo = h('p', { class: 'transf-resumo', role: 'status' });
    this.modal.rodape.append(this.resumo, h('span', { class: 'espaco' }),
      h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.fechar() }, t('chamada.fechar')));
    this.desfazer = null;
  }

  abrir() {
    this.tabela = new TransferTable(this.loja);
    this.modal.corpo.append(this.tabela.el);
    const resumir = () => { this.resumo.textContent = resumoAtivas(this.loja.ativas()); };
    this.desfazer = this.loja.inscrever(resumir);
    resumir();
    this.modal.abrir();
  }

  get aberto() {
    return this.modal.aberto;
  }

  fechar() {
    this.desfazer?.();
    this.desfazer = null;
    this.tabela?.destruir();
    this.tabela = null;
    this.modal.fechar();
    this.aoFechar();
  }
}

// The notice after a start answer {ids, ignorados}.
export function avisoInicio(direcao, rotulos, resultado, pasta) {
  const ignorados = resultado?.ignorados ?? [];
  const pastas = ignorados.filter((i) => i.motivo === 'pasta').length;
  const outros = ignorados.length - pastas;
  const extras = [];
  if (pastas === 1) extras.push(t('arquivos.toast.ignorada1'));
  else if (pastas > 1) extras.push(t('arquivos.toast.ignoradasN', { n: pastas }));
  if (outros > 0) extras.push(t('arquivos.toast.ignoradosOutros', { n: outros }));
  const ids = resultado?.ids ?? [];
  if (ids.length === 0) {
    if (extras.length) Toast('info', t('arquivos.toast.falhou'), extras.join(' '), 6000);
    return;
  }
  const envio = direcao === 'envio';
  const titulo = ids.length === 1
    ? t(envio ? 'arquivos.toast.enviando1' : 'arquivos.toast.baixando1', { nome: rotulos[0] })
    : t(envio ? 'arquivos.toast.enviandoN' : 'arquivos.toast.baixandoN', { n: ids.length });
  const destino = pasta ? t('arquivos.toast.destino', { pasta }) : t('arquivos.toast.destinoPadrao');
  Toast('info', titulo, [destino, ...extras].join(' '), 5000);
}

const horaRegistro = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
export const formatarHorarioRegistro = (ms) => horaRegistro.format(new Date(ms)).replace(', ', ' ');

export class FileLogView {
  constructor(backend = backendPronto('arquivos')) {
    this.backend = backend;
    this.resumo = h('p', { class: 'registro-resumo' });
    this.bAtualizar = h('button', { type: 'button', class: 'btn btn-outline btn-sm', onclick: () => this.carregar() },
      icone('atualizar'), t('registro.atualizar'));
    this.area = h('div', { class: 'registro-area', 'aria-live': 'polite' });
    this.el = h('div', { class: 'registro-arquivos' }, h('div', { class: 'registro-barra' }, this.resumo, this.bAtualizar), this.area);
  }

  async carregar() {
    this.bAtualizar.disabled = true;
    substituir(this.area, h('div', { class: 'registro-carregando' },
      Array.from({ length: 4 }, () => h('span', { class: 'esqueleto esqueleto-linha' }))),
    h('span', { class: 'visualmente-oculto' }, t('arquivos.carregando')));
    try {
      const lista = [...(await this.backend.registro() ?? [])].sort((a, b) => b.horario - a.horario);
      this.desenhar(lista);
    } catch {
      this.resumo.textContent = '';
      substituir(this.area, h('div', { class: 'estado-vazio erro', role: 'alert' },
        h('span', { class: 'estado-vazio-icone' }, icone('atencao', { tamanho: 24 })),
        h('p', { class: 'estado-vazio-titulo' }, t('registro.erro.titulo')),
        h('p', {}, t('registro.erro.texto')),
        h('button', { type: 'button', class: 'btn btn-outline btn-sm', onclick: () => this.carregar() },
          icone('atualizar'), t('arquivos.tentarNovamente'))));
    } finally {
      this.bAtualizar.disabled = false;
    }
  }

  desenhar(lista) {
    const recebidos = lista.filter((e) => e.direcao === 'recebido').length;
    this.resumo.textContent = lista.length
      ? t('registro.resumo', { n: lista.length, recebidos, enviados: lista.length - recebidos }) : '';
    if (!lista.length) {
      substituir(this.area, h('div', { class: 'estado-vazio' },
        h('span', { class: 'estado-vazio-icone' }, icone('lista', { tamanho: 24 })),
        h('p', { class: 'estado-vazio-titulo' }, t('registro.vazio.titulo')),
        h('p', {}, t('registro.vazio.texto'))));
      return;
    }
    substituir(this.area, h('table', { class: 'tabela registro-tabela', 'aria-label': t('registro.tabela') },
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col' }, t('registro.col.arquivo')),
        h('th', { scope: 'col' }, t('registro.col.horario')),
        h('th', { scope: 'col' }, t('arquivos.col.tamanho')),
        h('th', { scope: 'col' }, t('registro.col.resultado')))),
      h('tbody', {}, lista.map((e) => {
        const recebido = e.direcao === 'recebido';
        const res = RESULTADOS[e.resultado] ? e.resultado : 'falhou';
        const [classe, nomeIcone] = RESULTADOS[res];
        return h('tr', {},
          h('td', { class: 'transf-arquivo' },
            h('span', { class: 'transf-dir' }, icone(recebido ? 'setaBaixo' : 'setaCima', { tamanho: 14 })),
            h('span', { class: 'transf-textos' },
              h('span', { class: 'transf-nome', title: nomeSeguro(e.nome) }, nomeSeguro(e.nome)),
              h('span', { class: 'transf-destino' }, t(recebido ? 'registro.recebido' : 'registro.enviado')))),
          h('td', {}, formatarHorarioRegistro(e.horario)),
          h('td', {}, formatarBytes(e.tamanho)),
          h('td', {}, etiqueta(classe, nomeIcone, t(`registro.resultado.${res}`))));
      }))));
  }
}

export function FileLogDialog(backend = backendPronto('arquivos')) {
  const modal = new ModalDialog({
    titulo: t('registro.titulo'), eyebrow: t('registro.eyebrow'), icone: 'pasta', classe: 'modal-registro',
    fecharRotulo: t('registro.fechar'), aoEsc: () => modal.fechar(),
  });
  const vista = new FileLogView(backend);
  modal.corpo.append(h('p', {}, t('registro.intro')), vista.el);
  const fechar = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => modal.fechar() }, t('chamada.fechar'));
  modal.rodape.append(fechar);
  modal.abrir(fechar);
  vista.carregar();
  return modal;
}
